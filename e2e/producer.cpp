// A second HSTI producer (producer.efi), a boot-service driver of the e2e
// scenario boot: it publishes a table of its own behind an Adapter
// Information Protocol instance of its own, as another firmware component of
// a platform would. Role 1 with another implementation ID, three feature
// bytes (so the error string starts at odd offset 533) all implemented and
// verified, and an error string "e2e": the driver loaded after it must pass
// over it when it looks for its own table, and the readers list both.
#include "base/memory.h"
#include "base/services.h"
#include "e2e/standin.h"
#include "emu/standard.h"

namespace {

constexpr uint64_t kFeatureBytes = 3;
constexpr uint64_t kErrorOffset = 524 + 3 * kFeatureBytes;   // 533
constexpr uint64_t kErrorBytes = 8;                          // "e2e" and a zero character
constexpr uint64_t kTableSize = kErrorOffset + kErrorBytes;  // 541
constexpr const char kImplementationId[] = "e2e second producer";
constexpr const char kErrorString[] = "e2e";

uint8_t gTable[kTableSize];

void PutU32(uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) gTable[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void BuildTable() {
  PutU32(0, 3);  // Version
  PutU32(4, 1);  // Role: platform reference
  for (uint64_t i = 0; i + 1 < sizeof kImplementationId; i++)
    gTable[8 + 2 * i] = static_cast<uint8_t>(kImplementationId[i]);
  PutU32(520, kFeatureBytes);
  for (uint64_t i = 0; i < kFeatureBytes; i++) {
    const uint8_t bits = static_cast<uint8_t>(1 << i);
    gTable[524 + i] = gTable[524 + kFeatureBytes + i] = gTable[524 + 2 * kFeatureBytes + i] = bits;
  }
  for (uint64_t i = 0; i + 1 < sizeof kErrorString; i++)
    gTable[kErrorOffset + 2 * i] = static_cast<uint8_t>(kErrorString[i]);
}

EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* self, const EFI_GUID* type, void** block,
                                 UINTN* size) {
  if (self == nullptr || type == nullptr || block == nullptr || size == nullptr)
    return standard::kInvalidParameter;
  if (!StandinSameGuid(*type, standard::kHstiInformationTypeGuid<EFI_GUID>)) return standard::kUnsupported;
  *block = PoolAllocCopy(kTableSize, gTable);
  if (*block == nullptr) return standard::kOutOfResources;
  *size = kTableSize;
  return standard::kSuccess;
}

// The table is this producer's own: nobody else replaces it.
EFI_STATUS EFIAPI SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL*, const EFI_GUID*, void*, UINTN) {
  return standard::kAccessDenied;
}

EFI_STATUS EFIAPI GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* self, EFI_GUID** types, UINTN* count) {
  if (self == nullptr || types == nullptr || count == nullptr) return standard::kInvalidParameter;
  *types =
      static_cast<EFI_GUID*>(PoolAllocCopy(sizeof(EFI_GUID), &standard::kHstiInformationTypeGuid<EFI_GUID>));
  if (*types == nullptr) return standard::kOutOfResources;
  *count = 1;
  return standard::kSuccess;
}

EFI_ADAPTER_INFORMATION_PROTOCOL gAip = {GetInformation, SetInformation, GetSupportedTypes};

}  // namespace

extern "C" EFI_STATUS EFIAPI ProducerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  BuildTable();
  EFI_HANDLE handle = nullptr;
  (void)ImageHandle;
  return mBootServices->InstallMultipleProtocolInterfaces(
      &handle, &standard::kAdapterInformationProtocolGuid<EFI_GUID>, &gAip, nullptr);
}
