// fvloader.efi: hands firmware volumes to the DXE dispatcher at run time, as
// a platform does with a volume it finds late (a capsule, an option ROM).
// Each volume file on the drive this application was loaded from is read
// into page memory and given to the DXE services' ProcessFirmwareVolume,
// then Dispatch runs the dispatcher, which starts every driver of the volume
// whose dependency expression holds. The volumes, in this order:
//   corrupt.fv   the stand-in and the driver, one byte of the volume header's
//                checksum changed (a volume of another name than the third:
//                a name OVMF has seen stays taken even when it refused the
//                volume): refused as corrupted, nothing runs
//   absent.fv    the driver under a DEPEX that names a protocol no image
//                installs: accepted, never dispatched
//   dispatch.fv  the stand-in, then the driver, with the shipped DEPEX: both
//                dispatched, the driver publishes its table
// Every check prints one line "CHECK <name> PASS|FAIL <detail>"; the reader
// (hstidump.efi) runs after it from the same startup script.
//
// Built twice: fvloader.efi (the plan above, from the shell) and, with
// HSTI_LOADER_SECURE=1, fvloader_secure.efi, the boot application of the
// Secure Boot build (\EFI\BOOT\BOOTX64.EFI, signed): the images in
// dispatch.fv are unsigned and run all the same, while LoadImage refuses the
// unsigned emulation image from the disk; it then starts the signed reader
// and shuts the machine down.
#include "base/services.h"
#include "e2e/console.h"
#include "e2e/handles.h"
#include "e2e/loading.h"
#include "e2e/standin.h"
#include "emu/standard.h"

#ifndef HSTI_LOADER_SECURE
#define HSTI_LOADER_SECURE 0
#endif

namespace {

// --- DXE services, as the PI definition lays them out ----------------------

// The DXE services table: the table header, thirteen global coherency
// domain services, the dispatcher services Dispatch, Schedule and Trust,
// then ProcessFirmwareVolume and SetMemorySpaceCapabilities.
typedef EFI_STATUS(EFIAPI* DispatchFn)();
typedef EFI_STATUS(EFIAPI* ProcessFirmwareVolumeFn)(const void* FirmwareVolumeHeader, UINTN Size,
                                                    EFI_HANDLE* FirmwareVolumeHandle);
struct DxeServices {
  EFI_TABLE_HEADER Hdr;
  void* CoherencyDomainServices[13];
  DispatchFn Dispatch;
  void* Schedule;
  void* Trust;
  ProcessFirmwareVolumeFn ProcessFirmwareVolume;
  void* SetMemorySpaceCapabilities;
};
static_assert(offsetof(DxeServices, Dispatch) == 128);
static_assert(offsetof(DxeServices, ProcessFirmwareVolume) == 152);
static_assert(sizeof(DxeServices) == 168);

constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844;  // "DXE_SERV"

// --- Files, as UEFI lays out the simple file system ------------------------

struct EfiFile;
typedef EFI_STATUS(EFIAPI* FileOpenFn)(EfiFile* This, EfiFile** NewHandle, const CHAR16* FileName,
                                       uint64_t OpenMode, uint64_t Attributes);
typedef EFI_STATUS(EFIAPI* FileCloseFn)(EfiFile* This);
typedef EFI_STATUS(EFIAPI* FileReadFn)(EfiFile* This, UINTN* BufferSize, void* Buffer);
typedef EFI_STATUS(EFIAPI* FileGetPositionFn)(EfiFile* This, uint64_t* Position);
typedef EFI_STATUS(EFIAPI* FileSetPositionFn)(EfiFile* This, uint64_t Position);
struct EfiFile {
  uint64_t Revision;
  FileOpenFn Open;
  FileCloseFn Close;
  void* Delete;
  FileReadFn Read;
  void* Write;
  FileGetPositionFn GetPosition;
  FileSetPositionFn SetPosition;
};
static_assert(offsetof(EfiFile, Read) == 32);
static_assert(offsetof(EfiFile, SetPosition) == 56);

struct EfiSimpleFileSystem {
  uint64_t Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EfiSimpleFileSystem* This, EfiFile** Root);
};
static_assert(offsetof(EfiSimpleFileSystem, OpenVolume) == 8);

constexpr EFI_GUID kSimpleFileSystemGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr uint64_t kFileModeRead = 1;
constexpr uint64_t kPositionEnd = ~0ULL;

typedef EFI_STATUS(EFIAPI* AllocatePagesFn)(uint32_t Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                            uint64_t* Memory);
typedef EFI_STATUS(EFIAPI* FreePagesFn)(uint64_t Memory, UINTN Pages);
constexpr uint32_t kAllocateAnyPages = 0;
constexpr uint64_t kPageSize = 4096;

constexpr EFI_STATUS kVolumeCorrupted = standard::kVolumeCorrupted;
constexpr EFI_STATUS kNotFound = standard::kNotFound;

EFI_BOOT_SERVICES* gBs;
EfiFile* gRoot;
const DxeServices* gDxe;

const DxeServices* FindDxeServices(const EFI_SYSTEM_TABLE* st) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (!StandinSameGuid(st->ConfigurationTable[i].VendorGuid, kDxeServicesTableGuid)) continue;
    const auto* dxe = static_cast<const DxeServices*>(st->ConfigurationTable[i].VendorTable);
    return dxe != nullptr && dxe->Hdr.Signature == kDxeServicesSignature ? dxe : nullptr;
  }
  return nullptr;
}

bool OpenRoot(EFI_HANDLE image) {
  const EFI_HANDLE device = ImageDevice(gBs, image);
  void* interface = nullptr;
  if (device == nullptr || standard::IsError(gBs->HandleProtocol(device, &kSimpleFileSystemGuid, &interface)))
    return false;
  auto* fs = static_cast<EfiSimpleFileSystem*>(interface);
  return !standard::IsError(fs->OpenVolume(fs, &gRoot));
}

// A volume file read whole into pages: a volume may declare an alignment
// above the 8 bytes pool memory guarantees, and the firmware refuses a
// volume whose address does not have it.
struct Loaded {
  uint64_t Address;
  uint64_t Size;
};

EFI_STATUS ReadVolume(const char* name, Loaded* out) {
  *out = {};
  CHAR16 path[32];
  unsigned n = 0;
  for (; name[n] != 0 && n + 1 < sizeof path / sizeof path[0]; n++) path[n] = static_cast<uint8_t>(name[n]);
  path[n] = 0;
  EfiFile* file = nullptr;
  EFI_STATUS status = gRoot->Open(gRoot, &file, path, kFileModeRead, 0);
  if (standard::IsError(status)) return status;
  uint64_t size = 0;
  status = file->SetPosition(file, kPositionEnd);
  if (!standard::IsError(status)) status = file->GetPosition(file, &size);
  if (!standard::IsError(status)) status = file->SetPosition(file, 0);
  const UINTN pages = (size + kPageSize - 1) / kPageSize;
  uint64_t address = 0;
  if (!standard::IsError(status) && size == 0) status = standard::kVolumeCorrupted;
  if (!standard::IsError(status))
    status = reinterpret_cast<AllocatePagesFn>(gBs->AllocatePages)(
        kAllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(standard::kBootServicesData), pages, &address);
  if (!standard::IsError(status)) {
    UINTN read = size;
    status = file->Read(file, &read, reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    if (!standard::IsError(status) && read != size) status = standard::kDeviceError;
    if (standard::IsError(status)) reinterpret_cast<FreePagesFn>(gBs->FreePages)(address, pages);
  }
  file->Close(file);
  if (standard::IsError(status)) return status;
  *out = {address, size};
  return status;
}

// Reads `name`, hands it to ProcessFirmwareVolume and runs the dispatcher.
// Returns ProcessFirmwareVolume's status. The pages stay allocated whatever
// the answer: a refused volume can still have a handle that points into them
// (OVMF installs the block protocol first and checks the volume after).
EFI_STATUS Offer(const char* label, const char* name, EFI_HANDLE* handle, EFI_STATUS* dispatched) {
  *handle = nullptr;
  *dispatched = kNotFound;
  Loaded volume;
  EFI_STATUS status = ReadVolume(name, &volume);
  if (standard::IsError(status)) {
    Print("%a: reading %a: %r\n", label, name, status);
    return status;
  }
  status = gDxe->ProcessFirmwareVolume(reinterpret_cast<const void*>(static_cast<uintptr_t>(volume.Address)),
                                       volume.Size, handle);
  Print("%a: ProcessFirmwareVolume(%a, %lu bytes at %lx): %r, handle %lx\n", label, name, volume.Size,
        volume.Address, status, reinterpret_cast<uintptr_t>(*handle));
  *dispatched = gDxe->Dispatch();
  Print("%a: Dispatch: %r\n", label, *dispatched);
  return status;
}

bool StandinPresent() {
  void* interface = nullptr;
  return !standard::IsError(gBs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface));
}

void Run() {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS dispatched = 0;

  // One changed byte in the header's checksum: the whole volume is refused.
  // (The handle OVMF may still return then is not used.)
  EFI_STATUS status = Offer("corrupt", "corrupt.fv", &handle, &dispatched);
  Check("fv.corrupt-refused", status == kVolumeCorrupted, "%r (expected %r)", status, kVolumeCorrupted);
  Check("fv.corrupt-nothing-ran", dispatched == kNotFound && !StandinPresent() && CountHstiTables(gBs) == 0,
        "Dispatch %r, stand-in %a", dispatched,
        reinterpret_cast<uintptr_t>(StandinPresent() ? "present" : "absent"));

  // A DEPEX that never holds: the volume is taken, its driver never starts.
  status = Offer("absent", "absent.fv", &handle, &dispatched);
  Check("fv.absent-accepted", status == standard::kSuccess && handle != nullptr, "%r", status);
  const uint64_t lists = CountHandles(gBs, &standard::kHeapListProtocolGuid<EFI_GUID>);
  Check("fv.absent-not-dispatched", dispatched == kNotFound && CountHstiTables(gBs) == 0 && lists == 0,
        "Dispatch %r, %lu heap lists", dispatched, lists);

  // The shipped DEPEX: the stand-in and the driver both start.
  status = Offer("dispatch", "dispatch.fv", &handle, &dispatched);
  Check("fv.accepted", status == standard::kSuccess && handle != nullptr, "%r", status);
  const uint64_t tables = CountHstiTables(gBs);
  Check("fv.dispatched", dispatched == standard::kSuccess && StandinPresent() && tables == 1,
        "Dispatch %r, %lu HSTI tables", dispatched, tables);

  // Nothing is left that could start: the absent DEPEX still does not hold.
  dispatched = gDxe->Dispatch();
  Check("fv.absent-still-waiting", dispatched == kNotFound && CountHstiTables(gBs) == 1, "Dispatch again: %r",
        dispatched);
}

// Under Secure Boot: the dispatched volume's images carry no signature; the
// same emulation image from the disk must be refused.
void RunSecure(EFI_HANDLE self, EFI_SYSTEM_TABLE* systemTable) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS dispatched = 0;
  EFI_STATUS status = Offer("dispatch", "dispatch.fv", &handle, &dispatched);
  Check("fv.accepted", status == standard::kSuccess && handle != nullptr, "%r", status);
  const uint64_t tables = CountHstiTables(gBs);
  Check("fv.dispatched", dispatched == standard::kSuccess && StandinPresent() && tables == 1,
        "unsigned images in the volume: Dispatch %r, %lu HSTI tables", dispatched, tables);
  status = LoaderInit(self, systemTable);
  Check("fv.loader-drive", !standard::IsError(status), "device path of the boot drive: %r", status);
  if (standard::IsError(status)) return;
  Refused("fv.refused-from-disk", "unsigned.efi");
  LoadAndStart("fv.reader", "hstidump.efi");
  LoadAndStart("fv.viewer", "hstiview.efi");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FvLoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  gBs = mBootServices;
  if (!ConsoleInit(SystemTable)) return standard::kUnsupported;
  Print("fvloader: begin\n");
  gDxe = FindDxeServices(SystemTable);
  Check("fv.dxe-services", gDxe != nullptr, "DXE services table %a",
        reinterpret_cast<uintptr_t>(gDxe != nullptr ? "found" : "not in the configuration table"));
  const bool root = gDxe != nullptr && OpenRoot(ImageHandle);
  if (gDxe != nullptr) Check("fv.drive", root, "the file system of the loader's drive");
  if (root) {
    if (HSTI_LOADER_SECURE)
      RunSecure(ImageHandle, SystemTable);
    else
      Run();
    gRoot->Close(gRoot);
  }
  if (HSTI_LOADER_SECURE) Shutdown("fvloader");
  Print("fvloader: end, %u passed, %u failed\n", ChecksPassed(), ChecksFailed());
  return ChecksFailed() == 0 ? standard::kSuccess : standard::kAborted;
}
