#include "e2e/handles.h"

#include "e2e/standin.h"
#include "emu/standard.h"

namespace {

// The loaded image protocol, up to the member used here.
struct EfiLoadedImage {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EfiLoadedImage, DeviceHandle) == 24);

}  // namespace

EFI_HANDLE ImageDevice(EFI_BOOT_SERVICES* bs, EFI_HANDLE image) {
  void* interface = nullptr;
  if (standard::IsError(
          bs->HandleProtocol(image, &standard::kLoadedImageProtocolGuid<EFI_GUID>, &interface)) ||
      interface == nullptr)
    return nullptr;
  return static_cast<EfiLoadedImage*>(interface)->DeviceHandle;
}

uint64_t CountHstiTables(EFI_BOOT_SERVICES* bs) {
  const EFI_GUID* aipGuid = &standard::kAdapterInformationProtocolGuid<EFI_GUID>;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (standard::IsError(bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                               aipGuid, nullptr, &count, &handles)))
    return 0;
  uint64_t tables = 0;
  for (UINTN i = 0; i < count; i++) {
    void* interface = nullptr;
    if (standard::IsError(bs->HandleProtocol(handles[i], aipGuid, &interface))) continue;
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
    EFI_GUID* types = nullptr;
    UINTN typeCount = 0;
    if (standard::IsError(aip->GetSupportedTypes(aip, &types, &typeCount))) continue;
    for (UINTN t = 0; t < typeCount; t++)
      if (StandinSameGuid(types[t], standard::kHstiInformationTypeGuid<EFI_GUID>)) tables++;
    bs->FreePool(types);
  }
  bs->FreePool(handles);
  return tables;
}

uint64_t CountHandles(EFI_BOOT_SERVICES* bs, const EFI_GUID* protocol) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (standard::IsError(bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                               protocol, nullptr, &count, &handles)))
    return 0;
  bs->FreePool(handles);
  return count;
}
