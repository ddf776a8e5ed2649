// Published UEFI and PI values spelled out on the test side, so that a
// wrong constant in the driver's headers cannot agree with itself. GUIDs are
// written in their registry text form and parsed at compile time.
#pragma once

#include <cstdint>

#include "base/uefi.h"

namespace lit {

namespace detail {
constexpr uint8_t Hex(char c) {
  return static_cast<uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : c - 'a' + 10);
}
constexpr uint64_t HexField(const char* s, int digits) {
  uint64_t v = 0;
  for (int i = 0; i < digits; i++) v = v << 4 | Hex(s[i]);
  return v;
}
}  // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as the EFI_GUID record.
constexpr EFI_GUID Guid(const char (&text)[37]) {
  EFI_GUID g{};
  g.Data1 = static_cast<uint32_t>(detail::HexField(text, 8));
  g.Data2 = static_cast<uint16_t>(detail::HexField(text + 9, 4));
  g.Data3 = static_cast<uint16_t>(detail::HexField(text + 14, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::HexField(text + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::HexField(text + 21, 2));
  for (int i = 0; i < 6; i++) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(text + 24 + 2 * i, 2));
  return g;
}

inline constexpr EFI_GUID kHobListGuid = Guid("7739F24C-93D7-11D4-9A3A-0090273FC14D");
inline constexpr EFI_GUID kAdapterInformationProtocolGuid = Guid("E5DD1403-D622-C24E-8488-C71B17F5E802");
inline constexpr EFI_GUID kHstiInformationTypeGuid = Guid("6BE272C7-1320-4CCD-9017-D4612C012B25");
inline constexpr EFI_GUID kPcdProtocolGuid = Guid("11B34006-D85B-4D0A-A290-D5A571310EF7");
inline constexpr EFI_GUID kSmmCommunicationProtocolGuid = Guid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");
inline constexpr EFI_GUID kDxeSmmReadyToLockProtocolGuid = Guid("60FF8964-E906-41D0-AFED-F241E974E08E");
inline constexpr EFI_GUID kReadyToBootGroupGuid = Guid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
inline constexpr EFI_GUID kHeapListProtocolGuid = Guid("AF62673D-DEDA-43AE-8F03-9C2D89FD78DA");
inline constexpr EFI_GUID kHeapHobGuid = Guid("D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C");
inline constexpr EFI_GUID kS3SaveSmmHandlerGuid = Guid("5C4061F0-D051-4F43-BC23-5E5E89B3CEC0");

// Status codes: errors have the top bit set, warnings are small positive
// values. Tests spell every status this way, expected or given.
inline constexpr EFI_STATUS kSuccess = 0;
inline constexpr EFI_STATUS kLoadError = 0x8000000000000001;
inline constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002;
inline constexpr EFI_STATUS kUnsupported = 0x8000000000000003;
inline constexpr EFI_STATUS kBadBufferSize = 0x8000000000000004;
inline constexpr EFI_STATUS kBufferTooSmall = 0x8000000000000005;
inline constexpr EFI_STATUS kNotReady = 0x8000000000000006;
inline constexpr EFI_STATUS kDeviceError = 0x8000000000000007;
inline constexpr EFI_STATUS kOutOfResources = 0x8000000000000009;
inline constexpr EFI_STATUS kVolumeCorrupted = 0x800000000000000A;
inline constexpr EFI_STATUS kNotFound = 0x800000000000000E;
inline constexpr EFI_STATUS kNotStarted = 0x8000000000000013;
inline constexpr EFI_STATUS kAlreadyStarted = 0x8000000000000014;
inline constexpr EFI_STATUS kAborted = 0x8000000000000015;
inline constexpr EFI_STATUS kWarnUnknownGlyph = 1;
inline constexpr EFI_STATUS kWarnStaleData = 5;
constexpr bool IsError(EFI_STATUS status) { return (status >> 63) != 0; }

// Memory types.
inline constexpr EFI_MEMORY_TYPE kBootServicesData = static_cast<EFI_MEMORY_TYPE>(4);
inline constexpr EFI_MEMORY_TYPE kRuntimeServicesData = static_cast<EFI_MEMORY_TYPE>(6);

// Event type and task priority of the S3 save events.
inline constexpr uint32_t kEvtNotifySignal = 0x200;
inline constexpr EFI_TPL kTplCallback = 8;

}  // namespace lit

// The parser against one GUID's bytes in memory order.
static_assert(lit::kHeapHobGuid.Data1 == 0xD97D161A && lit::kHeapHobGuid.Data2 == 0x16CD &&
              lit::kHeapHobGuid.Data3 == 0x4ADA && lit::kHeapHobGuid.Data4[0] == 0xB9 &&
              lit::kHeapHobGuid.Data4[7] == 0x2C);
