// The host side's one witness of the published values the driver works
// with: GUIDs, status codes, TPLs, event types, memory types, HOB types and
// the HSTI table's layout, written here as UEFI and PI define them; the
// platform's GUIDs of the heap list, the heap HOB and the S3 save handler;
// and the table this platform publishes. The driver's counterparts (the
// emulated firmware, the boot stand-in, the table readers) and the tests,
// the benchmarks and the fuzz targets take these, never the driver's own
// constants, so a wrong value in the driver cannot agree with itself. Every
// value is written by hand, none computed from the driver. Freestanding:
// usable from host code and from UEFI applications; tests/fuzz/make_corpus.py
// reads the platform table's values from this file.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace standard {

// A GUID in the layout UEFI defines (u32, u16, u16, u8[8]). The constants are
// templates over the GUID record type, so each user gets them in the record
// type it passes to the firmware: standard::kHobListGuid<EFI_GUID>.
template <typename G>
inline constexpr G kHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
template <typename G>
inline constexpr G kPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
template <typename G>
inline constexpr G kSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};
template <typename G>
inline constexpr G kDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
template <typename G>
inline constexpr G kReadyToBootEventGroupGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
template <typename G>
inline constexpr G kAdapterInformationProtocolGuid = {
    0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};
// The adapter information type of the HSTI table.
template <typename G>
inline constexpr G kHstiInformationTypeGuid = {
    0x6BE272C7, 0x1320, 0x4CCD, {0x90, 0x17, 0xD4, 0x61, 0x2C, 0x01, 0x2B, 0x25}};
template <typename G>
inline constexpr G kHeapListProtocolGuid = {
    0xAF62673D, 0xDEDA, 0x43AE, {0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA}};
template <typename G>
inline constexpr G kHeapHobGuid = {
    0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};
// The S3 save handler's SMM Communication message header.
template <typename G>
inline constexpr G kS3SaveHandlerGuid = {
    0x5C4061F0, 0xD051, 0x4F43, {0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}};
template <typename G>
inline constexpr G kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
template <typename G>
inline constexpr G kDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Status codes: the high bit marks an error.
inline constexpr uint64_t kErrorBit = 0x8000000000000000ULL;
constexpr bool IsError(uint64_t status) { return (status & kErrorBit) != 0; }
inline constexpr uint64_t kSuccess = 0;
inline constexpr uint64_t kLoadError = kErrorBit | 1;
inline constexpr uint64_t kInvalidParameter = kErrorBit | 2;
inline constexpr uint64_t kUnsupported = kErrorBit | 3;
inline constexpr uint64_t kBadBufferSize = kErrorBit | 4;
inline constexpr uint64_t kBufferTooSmall = kErrorBit | 5;
inline constexpr uint64_t kNotReady = kErrorBit | 6;
inline constexpr uint64_t kDeviceError = kErrorBit | 7;
inline constexpr uint64_t kOutOfResources = kErrorBit | 9;
inline constexpr uint64_t kVolumeCorrupted = kErrorBit | 10;
inline constexpr uint64_t kNotFound = kErrorBit | 14;
inline constexpr uint64_t kAccessDenied = kErrorBit | 15;
inline constexpr uint64_t kNotStarted = kErrorBit | 19;
inline constexpr uint64_t kAlreadyStarted = kErrorBit | 20;
inline constexpr uint64_t kAborted = kErrorBit | 21;
inline constexpr uint64_t kSecurityViolation = kErrorBit | 26;
inline constexpr uint64_t kWarnUnknownGlyph = 1;
inline constexpr uint64_t kWarnStaleData = 5;

// Task priority levels.
inline constexpr uint64_t kTplApplication = 4;
inline constexpr uint64_t kTplCallback = 8;
inline constexpr uint64_t kTplNotify = 16;
inline constexpr uint64_t kTplHighLevel = 31;

// Event types.
inline constexpr uint32_t kEvtTimer = 0x80000000;
inline constexpr uint32_t kEvtRuntime = 0x40000000;
inline constexpr uint32_t kEvtNotifyWait = 0x00000100;
inline constexpr uint32_t kEvtNotifySignal = 0x00000200;
inline constexpr uint32_t kEvtSignalExitBootServices = 0x00000201;
inline constexpr uint32_t kEvtSignalVirtualAddressChange = 0x60000202;

// Memory types.
inline constexpr uint32_t kBootServicesData = 4;
inline constexpr uint32_t kRuntimeServicesData = 6;
inline constexpr uint32_t kConventionalMemory = 7;
inline constexpr uint32_t kMaxMemoryType = 16;

// InstallProtocolInterface's interface type, LocateHandleBuffer's search types.
inline constexpr uint32_t kNativeInterface = 0;
inline constexpr uint32_t kAllHandles = 0;
inline constexpr uint32_t kByRegisterNotify = 1;
inline constexpr uint32_t kByProtocol = 2;

// HOB types (PI).
inline constexpr uint16_t kHobTypeHandoff = 0x0001;
inline constexpr uint16_t kHobTypeGuidExtension = 0x0004;
inline constexpr uint16_t kHobTypeEndOfHobList = 0xFFFF;

// The HSTI table (ADAPTER_INFO_PLATFORM_SECURITY), byte-packed: n is the
// feature array size; the three arrays start at 524, 524 + n and 524 + 2n,
// the error string at 524 + 3n.
inline constexpr uint32_t kHstiVersion = 3;
inline constexpr uint32_t kHstiRolePlatformReference = 1;
inline constexpr uint32_t kHstiRoleLast = 4;  // roles are 1 to 4
inline constexpr size_t kHstiVersionOffset = 0;
inline constexpr size_t kHstiRoleOffset = 4;
inline constexpr size_t kHstiImplementationIdOffset = 8;
inline constexpr size_t kHstiImplementationIdChars = 256;
inline constexpr size_t kHstiFeaturesSizeOffset = 520;
inline constexpr size_t kHstiFeaturesOffset = 524;

// The table this platform publishes: 798 bytes (the 524-byte fixed part,
// three arrays of six feature bytes, a 256-byte error string area holding
// the empty string), version 3, role 1 (platform reference), this
// implementation ID, these required bytes, implemented byte 4 = 05, and in
// the verified array only byte 4, from the co-processor's answer.
inline constexpr size_t kPlatformTableSize = 798;
inline constexpr uint32_t kPlatformFeatureBytes = 6;
inline constexpr char kPlatformImplementationId[] = "QEL HSTI Implementation V2";  // 26 characters
inline constexpr uint8_t kPlatformRequired[kPlatformFeatureBytes] = {0x01, 0x05, 0x07, 0x03, 0x05, 0x01};
inline constexpr uint8_t kPlatformImplemented[kPlatformFeatureBytes] = {0x00, 0x00, 0x00, 0x00, 0x05, 0x00};
inline constexpr size_t kPlatformVerifiedByte = 4;
inline constexpr size_t kPlatformVerifiedOffset = 536;  // the verified array
inline constexpr size_t kPlatformErrorOffset = 542;     // the error string area
static_assert(kPlatformVerifiedOffset == kHstiFeaturesOffset + 2 * kPlatformFeatureBytes &&
              kPlatformErrorOffset == kHstiFeaturesOffset + 3 * kPlatformFeatureBytes &&
              kPlatformTableSize == kPlatformErrorOffset + 256);

// The platform's table with `verified` as verified byte 4, into
// out[0, kPlatformTableSize).
constexpr void WritePlatformTable(uint8_t* out, uint8_t verified) {
  for (size_t i = 0; i < kPlatformTableSize; i++) out[i] = 0;
  const auto u32 = [out](size_t offset, uint32_t v) {
    for (size_t i = 0; i < 4; i++) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  u32(kHstiVersionOffset, kHstiVersion);
  u32(kHstiRoleOffset, kHstiRolePlatformReference);
  for (size_t i = 0; kPlatformImplementationId[i] != 0; i++)
    out[kHstiImplementationIdOffset + 2 * i] = static_cast<uint8_t>(kPlatformImplementationId[i]);
  u32(kHstiFeaturesSizeOffset, kPlatformFeatureBytes);
  for (size_t i = 0; i < kPlatformFeatureBytes; i++) {
    out[kHstiFeaturesOffset + i] = kPlatformRequired[i];
    out[kHstiFeaturesOffset + kPlatformFeatureBytes + i] = kPlatformImplemented[i];
  }
  out[kPlatformVerifiedOffset + kPlatformVerifiedByte] = verified;
}

}  // namespace standard
