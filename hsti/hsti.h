// The HSTI security table: builder, publication and the Adapter Information
// service that answers for each published table.
#pragma once

#include "base/uefi.h"

// The published HSTI table. Only the fixed part is a record: the three
// feature arrays of SecurityFeaturesSize bytes each and the error string
// follow it, so the error string may start at an odd offset.
#pragma pack(push, 1)
struct ADAPTER_INFO_PLATFORM_SECURITY {
  uint32_t Version;
  uint32_t Role;
  CHAR16 ImplementationID[256];
  uint32_t SecurityFeaturesSize;
  // uint8_t SecurityFeaturesRequired[n];
  // uint8_t SecurityFeaturesImplemented[n];
  // uint8_t SecurityFeaturesVerified[n];
  // CHAR16 ErrorString[] (zero-terminated inside the table)
};
#pragma pack(pop)
static_assert(offsetof(ADAPTER_INFO_PLATFORM_SECURITY, Version) == 0);
static_assert(offsetof(ADAPTER_INFO_PLATFORM_SECURITY, Role) == 4);
static_assert(offsetof(ADAPTER_INFO_PLATFORM_SECURITY, ImplementationID) == 8);
static_assert(offsetof(ADAPTER_INFO_PLATFORM_SECURITY, SecurityFeaturesSize) == 520);
static_assert(sizeof(ADAPTER_INFO_PLATFORM_SECURITY) == 524);

inline constexpr uint32_t kHstiTableVersion = 3;
inline constexpr uint32_t kHstiImplementationIdChars = 256;

// Roles of a table's author.
inline constexpr uint32_t kHstiRolePlatformReference = 1;
inline constexpr uint32_t kHstiRolePlatformIbv = 2;
inline constexpr uint32_t kHstiRoleImplementorOem = 3;
inline constexpr uint32_t kHstiRoleImplementorOdm = 4;

// The instance behind each published table. The protocol operations get
// the address of Aip and reach the rest of the record from there.
struct HstiInstance {
  uint32_t Signature;
  EFI_ADAPTER_INFORMATION_PROTOCOL Aip;
  void* Table;
  uint64_t TableSize;
  uint64_t TableCapacity;
};
static_assert(offsetof(HstiInstance, Signature) == 0);
static_assert(offsetof(HstiInstance, Aip) == 8);
static_assert(offsetof(HstiInstance, Table) == 32);
static_assert(offsetof(HstiInstance, TableSize) == 40);
static_assert(offsetof(HstiInstance, TableCapacity) == 48);
static_assert(sizeof(HstiInstance) == 56);

// The bytes "HSTI".
inline constexpr uint32_t kHstiInstanceSignature = 0x49545348;

// Bounds on what other images hand over, the same as hstiview.efi's (a host
// test holds the two to each other): a table claiming more than
// kHstiMaxTableSize bytes, or a type list of more than kHstiMaxInfoTypes
// entries, is taken for garbage rather than read. No HSTI table comes near
// the size.
inline constexpr uint64_t kHstiMaxTableSize = 0x100000;
inline constexpr uint64_t kHstiMaxInfoTypes = 64;

extern "C" {

[[nodiscard]] EFI_STATUS HstiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

[[nodiscard]] BOOLEAN HstiCheckTable(const void* table, uint64_t size);
[[nodiscard]] EFI_STATUS HstiSetTable(const void* table, uint64_t size);
EFI_ADAPTER_INFORMATION_PROTOCOL* HstiFindInstance(uint32_t role, const CHAR16* id, void** copy,
                                                   uint64_t* size);
[[nodiscard]] EFI_STATUS HstiSetFeaturesVerified(uint32_t role, const CHAR16* id, uint32_t byteIndex,
                                                 uint8_t mask);

// The Adapter Information Protocol operations of an HstiInstance, and the
// record copied into every new instance.
[[nodiscard]] EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                               const EFI_GUID* InformationType, void** InformationBlock,
                                               UINTN* InformationBlockSize);
[[nodiscard]] EFI_STATUS EFIAPI SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                               const EFI_GUID* InformationType, void* InformationBlock,
                                               UINTN InformationBlockSize);
[[nodiscard]] EFI_STATUS EFIAPI GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                  EFI_GUID** InfoTypesBuffer, UINTN* InfoTypesBufferCount);
extern const EFI_ADAPTER_INFORMATION_PROTOCOL HstiAipTemplate;

}  // extern "C"
