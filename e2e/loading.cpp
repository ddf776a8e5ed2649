#include "e2e/loading.h"

#include "base/memory.h"
#include "e2e/console.h"
#include "e2e/handles.h"
#include "emu/standard.h"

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

constexpr const EFI_GUID& kDevicePathProtocolGuid = standard::kDevicePathProtocolGuid<EFI_GUID>;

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
EFI_SYSTEM_TABLE* gSystemTable;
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

}  // namespace

EFI_STATUS LoaderInit(EFI_HANDLE self, EFI_SYSTEM_TABLE* systemTable) {
  gBs = systemTable->BootServices;
  gSystemTable = systemTable;
  gSelf = self;
  void* interface = nullptr;
  const EFI_HANDLE device = ImageDevice(gBs, self);
  const EFI_STATUS status = device == nullptr
                                ? standard::kNotFound
                                : gBs->HandleProtocol(device, &kDevicePathProtocolGuid, &interface);
  if (!standard::IsError(status)) gDevicePath = static_cast<EfiDevicePath*>(interface);
  return status;
}

EFI_STATUS LoadFromDrive(const char* name, EFI_HANDLE* image) { return Load(name, image); }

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

void Shutdown(const char* application) {
  Print("%a: end, %u passed, %u failed\n", application, ChecksPassed(), ChecksFailed());
  const auto reset =
      reinterpret_cast<ResetSystemFn>(gSystemTable->RuntimeServices->Services[kResetSystemSlot]);
  reset(kEfiResetShutdown, standard::kSuccess, 0, nullptr);
}
