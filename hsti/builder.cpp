// The driver's real work: builds the platform's HSTI table, marks what the
// security co-processor reports as verified, and publishes it.
#include "base/memory.h"
#include "base/services.h"
#include "coproc/coproc.h"
#include "hsti/hsti.h"
#include "hsti/table_access.h"

namespace {

template <size_t N>
struct Text16 {
  CHAR16 chars[N];
};

// Widens an ASCII literal to zero-terminated 16-bit characters at compile
// time, so the constant lives in read-only data. Each byte goes through
// unsigned char: a signed char above 0x7F would otherwise widen to 0xFFxx.
template <size_t N>
constexpr Text16<N> MakeText16(const char (&text)[N]) {
  Text16<N> wide{};
  for (size_t i = 0; i < N; i++) wide.chars[i] = static_cast<CHAR16>(static_cast<unsigned char>(text[i]));
  return wide;
}

static_assert(MakeText16("\xE9").chars[0] == 0x00E9);

constexpr Text16 kImplementationId = MakeText16("QEL HSTI Implementation V2");

// Six bytes in each feature array, and an error string area of 128
// characters that stays empty.
constexpr uint32_t kFeatureBytes = 6;
constexpr uint64_t kRequiredOffset = kHstiFixedSize;
constexpr uint64_t kImplementedOffset = kRequiredOffset + kFeatureBytes;
constexpr uint64_t kVerifiedOffset = kImplementedOffset + kFeatureBytes;
constexpr uint64_t kErrorStringBytes = 256;
constexpr uint64_t kTableSize = kVerifiedOffset + kFeatureBytes + kErrorStringBytes;
static_assert(kTableSize == 798);

constexpr uint8_t kRequired[kFeatureBytes] = {0x01, 0x05, 0x07, 0x03, 0x05, 0x01};

// Byte 4 carries the two features the co-processor checks; their bits in
// the co-processor's state word are the same as in the byte (0 and 2).
constexpr uint32_t kCoprocFeatureByte = 4;
constexpr uint8_t kCoprocFeatures = 0x05;

}  // namespace

// The entry's handle and table: start-up has already recorded both.
extern "C" EFI_STATUS HstiDriverEntry([[maybe_unused]] EFI_HANDLE ImageHandle,
                                      [[maybe_unused]] EFI_SYSTEM_TABLE* SystemTable) {
  auto* table = static_cast<uint8_t*>(PoolAllocZeroed(EfiBootServicesData, kTableSize));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;

  auto* header = reinterpret_cast<ADAPTER_INFO_PLATFORM_SECURITY*>(table);
  header->Version = kHstiTableVersion;
  header->Role = kHstiRolePlatformReference;
  for (size_t i = 0; i < sizeof(kImplementationId.chars) / sizeof(CHAR16); i++) {
    header->ImplementationID[i] = kImplementationId.chars[i];
  }
  header->SecurityFeaturesSize = kFeatureBytes;
  for (uint32_t i = 0; i < kFeatureBytes; i++) table[kRequiredOffset + i] = kRequired[i];
  table[kImplementedOffset + kCoprocFeatureByte] = kCoprocFeatures;

  // A failed query leaves the word at 0: nothing is marked verified then.
  uint32_t state = 0;
  (void)KexMboxBiosQueryHSTIState(&state);
  table[kVerifiedOffset + kCoprocFeatureByte] |= static_cast<uint8_t>(state & kCoprocFeatures);

  const EFI_STATUS status = HstiSetTable(table, kTableSize);
  // Also when the table was already published: the fresh bits are ORed into
  // the instance published first.
  (void)HstiSetFeaturesVerified(kHstiRolePlatformReference, kImplementationId.chars, kCoprocFeatureByte,
                                table[kVerifiedOffset + kCoprocFeatureByte]);
  // The published instance holds its own copy.
  PoolFree(table);
  return status;
}
