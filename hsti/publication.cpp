// Publication of HSTI tables: the validation rule every table must pass,
// installing a table behind its own Adapter Information instance, finding a
// published table again by role and implementation ID, and setting verified
// feature bits through the instance that holds it.
#include "base/memory.h"
#include "base/services.h"
#include "hsti/hsti.h"
#include "hsti/table_access.h"

namespace {

// TRUE when one of the `count` characters at `chars` is zero. Reads no
// character past the count.
BOOLEAN HasZeroChar(const uint8_t* chars, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    if (HstiLoadChar16(chars + 2 * i) == 0) return TRUE;
  }
  return FALSE;
}

// TRUE when the instance lists the HSTI information type. The type array is
// the caller's to release, found or not. The count is another image's word
// for the array's length: a count beyond kHstiMaxInfoTypes is taken for
// garbage and no entry is read; within it, only the producer can be right.
BOOLEAN SupportsHsti(EFI_ADAPTER_INFORMATION_PROTOCOL* aip) {
  EFI_GUID* types = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(aip->GetSupportedTypes(aip, &types, &count)) || types == nullptr) return FALSE;
  BOOLEAN found = FALSE;
  for (UINTN i = 0; i < count && count <= kHstiMaxInfoTypes && !found; i++) {
    found = GuidEqual(&types[i], &kAdapterInfoPlatformSecurityGuid);
  }
  PoolFree(types);
  return found;
}

// Compares a copy handed back by an instance, possibly another image's, with
// the role and ID searched for. The ID is compared up to and including its
// zero character; nothing at or beyond `size` bytes of the copy is read, and
// a copy too short for what is compared does not match.
BOOLEAN CopyMatches(const void* copy, uint64_t size, uint32_t role, const CHAR16* id) {
  if (copy == nullptr || size < offsetof(ADAPTER_INFO_PLATFORM_SECURITY, Role) + sizeof(uint32_t)) {
    return FALSE;
  }
  const auto* table = static_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(copy);
  if (table->Role != role) return FALSE;
  if (id == nullptr) return TRUE;
  const uint8_t* field = static_cast<const uint8_t*>(copy) + kHstiIdOffset;
  for (uint64_t i = 0; i < kHstiImplementationIdChars; i++) {
    if (kHstiIdOffset + 2 * i + 2 > size) return FALSE;
    const CHAR16 wanted = HstiLoadChar16(id + i);
    if (HstiLoadChar16(field + 2 * i) != wanted) return FALSE;
    if (wanted == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" {

BOOLEAN HstiCheckTable(const void* table, uint64_t size) {
  if (table == nullptr) return FALSE;
  if (size < kHstiFixedSize) return FALSE;
  const auto* header = static_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(table);
  const uint64_t n = header->SecurityFeaturesSize;
  // 3n <= size - 524, in a form that cannot overflow.
  if ((size - kHstiFixedSize) / 3 < n) return FALSE;
  if (header->Version != kHstiTableVersion) return FALSE;
  if (header->Role < kHstiRolePlatformReference || header->Role > kHstiRoleImplementorOdm) return FALSE;
  const uint8_t* bytes = static_cast<const uint8_t*>(table);
  if (!HasZeroChar(bytes + kHstiIdOffset, kHstiImplementationIdChars)) return FALSE;
  const uint64_t errorBytes = size - kHstiFixedSize - 3 * n;
  if (errorBytes == 0 || errorBytes % 2 != 0) return FALSE;
  return HasZeroChar(bytes + kHstiFixedSize + 3 * n, errorBytes / 2);
}

EFI_STATUS HstiSetTable(const void* table, uint64_t size) {
  if (!HstiCheckTable(table, size)) return EFI_VOLUME_CORRUPTED;
  const auto* header = static_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(table);
  const CHAR16* id = reinterpret_cast<const CHAR16*>(static_cast<const uint8_t*>(table) + kHstiIdOffset);
  // One published table per role and implementation ID.
  if (HstiFindInstance(header->Role, id, nullptr, nullptr) != nullptr) return EFI_ALREADY_STARTED;

  auto* instance = static_cast<HstiInstance*>(PoolAllocZeroed(EfiBootServicesData, sizeof(HstiInstance)));
  if (instance == nullptr) return EFI_OUT_OF_RESOURCES;
  instance->Table = PoolAllocCopy(size, table);
  if (instance->Table == nullptr) {
    PoolFree(instance);
    return EFI_OUT_OF_RESOURCES;
  }
  // Only the platform reference states required features.
  if (header->Role != kHstiRolePlatformReference) {
    MemZero(static_cast<uint8_t*>(instance->Table) + kHstiFixedSize, header->SecurityFeaturesSize);
  }
  instance->Signature = kHstiInstanceSignature;
  instance->Aip = HstiAipTemplate;
  instance->TableSize = size;
  instance->TableCapacity = size;

  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = mBootServices->InstallMultipleProtocolInterfaces(
      &handle, &kAdapterInformationProtocolGuid, &instance->Aip, static_cast<void*>(nullptr));
  if (EFI_ERROR(status)) {
    PoolFree(instance->Table);
    PoolFree(instance);
  }
  return status;
}

EFI_ADAPTER_INFORMATION_PROTOCOL* HstiFindInstance(uint32_t role, const CHAR16* id, void** copy,
                                                   uint64_t* size) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(mBootServices->LocateHandleBuffer(ByProtocol, &kAdapterInformationProtocolGuid, nullptr,
                                                  &count, &handles))) {
    return nullptr;
  }

  EFI_ADAPTER_INFORMATION_PROTOCOL* match = nullptr;
  void* matchCopy = nullptr;
  UINTN matchSize = 0;
  for (UINTN i = 0; handles != nullptr && i < count && match == nullptr; i++) {
    void* interface = nullptr;
    if (EFI_ERROR(mBootServices->HandleProtocol(handles[i], &kAdapterInformationProtocolGuid, &interface)) ||
        interface == nullptr) {
      continue;
    }
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
    if (!SupportsHsti(aip)) continue;
    void* candidate = nullptr;
    UINTN candidateSize = 0;
    if (EFI_ERROR(aip->GetInformation(aip, &kAdapterInfoPlatformSecurityGuid, &candidate, &candidateSize))) {
      continue;
    }
    if (!CopyMatches(candidate, candidateSize, role, id)) {
      if (candidate != nullptr) PoolFree(candidate);
      continue;
    }
    match = aip;
    matchCopy = candidate;
    matchSize = candidateSize;
  }
  if (handles != nullptr) PoolFree(handles);

  if (match == nullptr) return nullptr;
  // A copy the caller has no place for is released here; nobody else could.
  if (copy != nullptr) {
    *copy = matchCopy;
  } else {
    PoolFree(matchCopy);
  }
  if (size != nullptr) *size = matchSize;
  return match;
}

EFI_STATUS HstiSetFeaturesVerified(uint32_t role, const CHAR16* id, uint32_t byteIndex, uint8_t mask) {
  void* copy = nullptr;
  uint64_t size = 0;
  EFI_ADAPTER_INFORMATION_PROTOCOL* aip = HstiFindInstance(role, id, &copy, &size);
  if (aip == nullptr) return EFI_NOT_STARTED;

  // The copy may come from another image's instance: the verified byte is
  // written only when it lies inside the copy. Inside the size that image
  // reports, that is: a copy shorter than its reported size cannot be told
  // (UEFI gives no pool block's size), so only its producer can be right.
  EFI_STATUS status = EFI_UNSUPPORTED;
  if (size >= kHstiFixedSize) {
    const uint64_t n = static_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(copy)->SecurityFeaturesSize;
    const uint64_t offset = kHstiFixedSize + 2 * n + byteIndex;
    if (byteIndex < n && offset < size) {
      // Bits are only ever set here, never cleared.
      static_cast<uint8_t*>(copy)[offset] |= mask;
      status = aip->SetInformation(aip, &kAdapterInfoPlatformSecurityGuid, copy, size);
    }
  }
  // The copy is ours on every path: SetInformation takes over a copy of it.
  PoolFree(copy);
  return status;
}

}  // extern "C"
