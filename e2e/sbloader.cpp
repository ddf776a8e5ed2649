// sbloader.efi: the boot application of the Secure Boot runs, started by
// the boot manager from the removable-media path \EFI\BOOT\BOOTX64.EFI (the
// firmware's shell is refused under Secure Boot). It loads the images next
// to it on the same drive with LoadImage and StartImage, as a platform's
// boot manager or a loader would, and checks what the firmware says to each
// one: signed images load, an unsigned, a tampered and a wrongly signed
// copy of the driver are refused and publish nothing. Then it starts the
// reader (hstidump.efi), which checks the table, and the viewer
// (hstiview.efi), which lists it, and shuts the machine down.
//
// Built twice: sbloader.efi (the plan above) and, with
// HSTI_LOADER_PRODUCTION=1, sbloader_production.efi, which starts the
// production image hsti.efi, whose start never returns on a machine it does
// not target.
#include "base/memory.h"
#include "base/services.h"
#include "e2e/console.h"
#include "e2e/standin.h"
#include "emu/standard.h"
#include "emu/standard_layout.h"

#ifndef HSTI_LOADER_PRODUCTION
#define HSTI_LOADER_PRODUCTION 0
#endif

namespace {

// --- UEFI definitions this application needs beyond base/uefi.h -----------

struct EfiDevicePath {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(EfiDevicePath) == 4);
constexpr uint8_t kDevicePathEndType = 0x7F;
constexpr uint8_t kDevicePathEndSubType = 0xFF;
constexpr uint8_t kMediaDevicePathType = 4;
constexpr uint8_t kMediaFilePathSubType = 4;

struct EfiLoadedImage {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EfiDevicePath* FilePath;
};
static_assert(offsetof(EfiLoadedImage, DeviceHandle) == 24);

constexpr const EFI_GUID& kLoadedImageProtocolGuid = standard::kLoadedImageProtocolGuid<EFI_GUID>;
constexpr const EFI_GUID& kDevicePathProtocolGuid = standard::kDevicePathProtocolGuid<EFI_GUID>;
constexpr const EFI_GUID& kAdapterInformationGuid = standard::kAdapterInformationProtocolGuid<EFI_GUID>;
constexpr const EFI_GUID& kHstiInfoTypeGuid = standard::kHstiInformationTypeGuid<EFI_GUID>;
constexpr const EFI_GUID& kHeapListGuid = standard::kHeapListProtocolGuid<EFI_GUID>;

typedef EFI_STATUS(EFIAPI* LoadImageFn)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                        EfiDevicePath* DevicePath, void* SourceBuffer, UINTN SourceSize,
                                        EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* StartImageFn)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* UnloadImageFn)(EFI_HANDLE ImageHandle);
typedef void(EFIAPI* ResetSystemFn)(uint32_t ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                    void* ResetData);
constexpr unsigned kResetSystemSlot = 10;  // eleventh runtime service
constexpr uint32_t kEfiResetShutdown = 2;

// A refused image: UEFI allows EFI_SECURITY_VIOLATION (loaded, start
// deferred, a handle to unload) or EFI_ACCESS_DENIED (not loaded, no
// handle). OVMF's Secure Boot build refuses images from a disk outright: all
// three copies get EFI_ACCESS_DENIED there, and that is what is expected.
constexpr EFI_STATUS kEfiAccessDenied = standard::kAccessDenied;
constexpr EFI_STATUS kRefusal = kEfiAccessDenied;

EFI_BOOT_SERVICES* gBs;
EFI_HANDLE gSelf;
EfiDevicePath* gDevicePath;  // of the drive this application was loaded from

uint64_t NodeLength(const EfiDevicePath* node) { return node->Length[0] | node->Length[1] << 8; }

// The drive's device path followed by a file path node for `name` (a path
// from the root) and the end node, in pool memory.
EfiDevicePath* FilePathOf(const char* name) {
  uint64_t driveBytes = 0;
  for (const auto* node = gDevicePath; node->Type != kDevicePathEndType;) {
    const uint64_t length = NodeLength(node);
    if (length < sizeof(EfiDevicePath)) return nullptr;
    driveBytes += length;
    node = reinterpret_cast<const EfiDevicePath*>(reinterpret_cast<const uint8_t*>(node) + length);
  }
  uint64_t chars = 0;
  while (name[chars] != 0) chars++;
  const uint64_t fileBytes = sizeof(EfiDevicePath) + 2 * (chars + 1);
  auto* path = static_cast<uint8_t*>(
      PoolAllocZeroed(static_cast<EFI_MEMORY_TYPE>(standard::kBootServicesData), driveBytes + fileBytes + 4));
  if (path == nullptr) return nullptr;
  MemCopy(path, gDevicePath, driveBytes);
  auto* file = reinterpret_cast<EfiDevicePath*>(path + driveBytes);
  file->Type = kMediaDevicePathType;
  file->SubType = kMediaFilePathSubType;
  file->Length[0] = static_cast<uint8_t>(fileBytes);
  file->Length[1] = static_cast<uint8_t>(fileBytes >> 8);
  auto* text = path + driveBytes + sizeof(EfiDevicePath);
  for (uint64_t i = 0; i < chars; i++) text[2 * i] = static_cast<uint8_t>(name[i] == '/' ? '\\' : name[i]);
  auto* end = reinterpret_cast<EfiDevicePath*>(path + driveBytes + fileBytes);
  end->Type = kDevicePathEndType;
  end->SubType = kDevicePathEndSubType;
  end->Length[0] = 4;
  return reinterpret_cast<EfiDevicePath*>(path);
}

EFI_STATUS Load(const char* name, EFI_HANDLE* image) {
  *image = nullptr;
  EfiDevicePath* path = FilePathOf(name);
  if (path == nullptr) return standard::kOutOfResources;
  const auto load = reinterpret_cast<LoadImageFn>(gBs->LoadImage);
  const EFI_STATUS status = load(FALSE, gSelf, path, nullptr, 0, image);
  gBs->FreePool(path);
  return status;
}

// Loads and starts a signed image; both steps must succeed (a driver stays
// resident, an application has returned by then).
void LoadAndStart(const char* check, const char* name) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = Load(name, &image);
  Print("LoadImage %a: %r\n", name, status);
  if (standard::IsError(status)) {
    Check(check, false, "LoadImage %r", status);
    return;
  }
  status = reinterpret_cast<StartImageFn>(gBs->StartImage)(image, nullptr, nullptr);
  Print("StartImage %a: %r\n", name, status);
  Check(check, !standard::IsError(status), "StartImage %r", status);
}

// An image that fails verification: LoadImage must refuse it. A refusal
// that still created a handle (deferred execution) is unloaded again.
void Refused(const char* check, const char* name) {
  EFI_HANDLE image = nullptr;
  const EFI_STATUS status = Load(name, &image);
  Print("LoadImage %a: %r (status %lx)\n", name, status, status);
  if (status == standard::kSuccess) {
    // Loaded although it must not be: never started, unloaded again.
    reinterpret_cast<UnloadImageFn>(gBs->UnloadImage)(image);
    Check(check, false, "loaded: %r", status);
    return;
  }
  const bool handed = image != nullptr;
  if (handed) reinterpret_cast<UnloadImageFn>(gBs->UnloadImage)(image);
  Check(check, status == kRefusal && !handed,
        handed ? "%r, with an image handle (expected %r, none)" : "%r (expected %r)", status, kRefusal);
}

uint64_t CountHstiTables() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (standard::IsError(gBs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                                &kAdapterInformationGuid, nullptr, &count, &handles)))
    return 0;
  uint64_t tables = 0;
  for (UINTN i = 0; i < count; i++) {
    void* interface = nullptr;
    if (standard::IsError(gBs->HandleProtocol(handles[i], &kAdapterInformationGuid, &interface))) continue;
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
    EFI_GUID* types = nullptr;
    UINTN typeCount = 0;
    if (standard::IsError(aip->GetSupportedTypes(aip, &types, &typeCount))) continue;
    for (UINTN t = 0; t < typeCount; t++)
      if (StandinSameGuid(types[t], kHstiInfoTypeGuid)) tables++;
    gBs->FreePool(types);
  }
  gBs->FreePool(handles);
  return tables;
}

uint64_t CountHandles(const EFI_GUID* protocol) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (standard::IsError(gBs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                                protocol, nullptr, &count, &handles)))
    return 0;
  gBs->FreePool(handles);
  return count;
}

// What the refused copies left: no table, no heap list, no record handed to
// the stand-in.
void NothingPublished() {
  const uint64_t tables = CountHstiTables();
  const uint64_t lists = CountHandles(&kHeapListGuid);
  Check("loader.refused-no-table", tables == 0 && lists == 0, "%lu HSTI tables, %lu heap lists", tables,
        lists);
  void* interface = nullptr;
  uint64_t set64 = ~0ULL;
  if (!standard::IsError(gBs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface)))
    set64 = static_cast<const StandinObservations*>(interface)->Set64Count;
  Check("loader.refused-no-record", set64 == 0, "stand-in saw %lu Set64(296) calls", set64);
}

void Shutdown(EFI_SYSTEM_TABLE* systemTable) {
  Print("sbloader: end, %u passed, %u failed\n", ChecksPassed(), ChecksFailed());
  const auto reset =
      reinterpret_cast<ResetSystemFn>(systemTable->RuntimeServices->Services[kResetSystemSlot]);
  reset(kEfiResetShutdown, standard::kSuccess, 0, nullptr);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SbLoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  gBs = mBootServices;
  gSelf = ImageHandle;
  if (!ConsoleInit(SystemTable)) return standard::kUnsupported;
  Print("sbloader: begin\n");
  void* interface = nullptr;
  EFI_STATUS status = gBs->HandleProtocol(ImageHandle, &kLoadedImageProtocolGuid, &interface);
  if (!standard::IsError(status))
    status = gBs->HandleProtocol(static_cast<EfiLoadedImage*>(interface)->DeviceHandle,
                                 &kDevicePathProtocolGuid, &interface);
  Check("loader.drive", !standard::IsError(status), "device path of the boot drive: %r", status);
  if (!standard::IsError(status)) {
    gDevicePath = static_cast<EfiDevicePath*>(interface);
    if (HSTI_LOADER_PRODUCTION) {
      // Ends in the fatal stop on a machine the image does not target.
      LoadAndStart("loader.production", "hsti.efi");
    } else {
      LoadAndStart("loader.standin", "standin.efi");
      Refused("loader.refused-unsigned", "unsigned.efi");
      Refused("loader.refused-tampered", "tampered.efi");
      Refused("loader.refused-other-key", "otherkey.efi");
      NothingPublished();
      LoadAndStart("loader.emu", "hsti_emu.efi");
      LoadAndStart("loader.reader", "hstidump.efi");
      // The integrators' viewer, started without the shell: it lists the
      // table and returns success only when every table is valid.
      LoadAndStart("loader.viewer", "hstiview.efi");
    }
  }
  Shutdown(SystemTable);
  return standard::kSuccess;
}
