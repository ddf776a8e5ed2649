// Image entry: records the firmware's tables, runs the start-up steps of the
// linked services in their fixed order, then the driver's real work.
#include "entry/entry.h"

#include "base/services.h"
#include "debug/debug_print.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"

extern "C" {

EFI_STATUS RunConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Nothing may call a boot service before the tables are recorded.
  mBootServices = SystemTable->BootServices;
  mImageHandle = ImageHandle;
  mRuntimeServices = SystemTable->RuntimeServices;
  mSystemTable = SystemTable;

  // First, as it needs only the tables above. A message it prints before the
  // heap list exists finds no debugger header and goes out unbuffered.
  (void)S3SaveConstructor();

  // The first configuration table entry under the HOB list GUID, if any.
  mHobList = nullptr;
  for (UINTN i = 0; SystemTable->ConfigurationTable != nullptr && i < SystemTable->NumberOfTableEntries;
       i++) {
    EFI_CONFIGURATION_TABLE* entry = &SystemTable->ConfigurationTable[i];
    if (GuidEqual(&entry->VendorGuid, &kHobListGuid)) {
      mHobList = entry->VendorTable;
      break;
    }
  }

  // After the search: it imports the heap HOBs of the list found there.
  (void)HeapListConstructor();
  // Last: the sinks prepare with the heap list, and a debugger header from a
  // heap HOB, in place.
  return DebugPrintConstructor(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)RunConstructors(ImageHandle, SystemTable);
  EFI_STATUS status = HstiDriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) {
    S3SaveDestructor();
    // The dispatcher unloads an image whose entry fails; a heap list head
    // that lives in this image's data must not stay published.
    HeapListDestructor();
  }
  return status;
}

void DriverStateReset(void) {
  S3SaveReset();
  HeapListReset();
  ServicesReset();
}

}  // extern "C"
