// Image entry: the start-up steps of the linked services (RunConstructors,
// entry/constructors.cpp), then the driver's real work.
#include "entry/entry.h"

#include "base/services.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"

extern "C" {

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
