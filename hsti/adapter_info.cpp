// The Adapter Information Protocol instance behind each published HSTI
// table: it answers for the HSTI information type only, hands out copies of
// its table and takes over any valid table given to it.
#include "base/memory.h"
#include "base/services.h"
#include "hsti/hsti.h"
#include "hsti/table_access.h"

namespace {

// The protocol record is a field of the instance; the operations get its
// address and step back to the record that holds it.
HstiInstance* InstanceOf(EFI_ADAPTER_INFORMATION_PROTOCOL* aip) {
  return reinterpret_cast<HstiInstance*>(reinterpret_cast<uint8_t*>(aip) - offsetof(HstiInstance, Aip));
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                 void** InformationBlock, UINTN* InformationBlockSize) {
  // The type is read below, so a null one is refused with the other pointers.
  if (This == nullptr || InformationType == nullptr || InformationBlock == nullptr ||
      InformationBlockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEqual(InformationType, &kAdapterInfoPlatformSecurityGuid)) return EFI_UNSUPPORTED;
  const HstiInstance* instance = InstanceOf(This);
  *InformationBlock = PoolAllocCopy(instance->TableSize, instance->Table);
  if (*InformationBlock == nullptr) return EFI_OUT_OF_RESOURCES;
  *InformationBlockSize = instance->TableSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                 void* InformationBlock, UINTN InformationBlockSize) {
  // As in GetInformation, a null type is refused; the size is tested with
  // the table.
  if (This == nullptr || InformationType == nullptr || InformationBlock == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEqual(InformationType, &kAdapterInfoPlatformSecurityGuid)) return EFI_UNSUPPORTED;
  // A size no valid table has is refused before any pool is taken for it.
  if (InformationBlockSize < kHstiFixedSize || InformationBlockSize > kHstiMaxTableSize) {
    return EFI_VOLUME_CORRUPTED;
  }

  // The caller's block is read once, into a copy of our own: the copy is
  // what is checked and what is published, so a block that changes after
  // the check (another processor, a device) cannot slip in unchecked.
  void* copy = PoolAllocCopy(InformationBlockSize, InformationBlock);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!HstiCheckTable(copy, InformationBlockSize)) {
    PoolFree(copy);
    return EFI_VOLUME_CORRUPTED;
  }

  HstiInstance* instance = InstanceOf(This);
  if (InformationBlockSize > instance->TableCapacity) {
    PoolFree(instance->Table);
    instance->Table = copy;
    instance->TableCapacity = InformationBlockSize;
  } else {
    MemCopy(instance->Table, copy, InformationBlockSize);
    PoolFree(copy);
  }
  instance->TableSize = InformationBlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** InfoTypesBuffer,
                                    UINTN* InfoTypesBufferCount) {
  if (This == nullptr || InfoTypesBuffer == nullptr || InfoTypesBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InfoTypesBuffer =
      static_cast<EFI_GUID*>(PoolAllocCopy(sizeof(EFI_GUID), &kAdapterInfoPlatformSecurityGuid));
  if (*InfoTypesBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *InfoTypesBufferCount = 1;
  return EFI_SUCCESS;
}

const EFI_ADAPTER_INFORMATION_PROTOCOL HstiAipTemplate = {GetInformation, SetInformation, GetSupportedTypes};

}  // extern "C"
