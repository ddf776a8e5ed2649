// Format texts with numeric arguments and any buffer size for FormatAscii,
// checked against the reference model in tests/format (written from the
// engine's rules, sharing no code with it): in a 64 KB buffer and in a
// buffer of exactly the given size, the text and the count must be the
// model's. The output must also end with its zero at the returned count,
// and a cut output must be the start of the same output in the large
// buffer. The text may hold 0 bytes of its own (a character or a 16-bit
// unit whose low byte is 0), so only the count says where it ends.
//
// Input: u8 mode, u16 buffer size, 8 argument values, then the format text.
// The arguments and the format's a, s, S, g and t conversions meet only
// valid pointers: in numeric mode those letters become x, in pointer mode
// every slot holds null or the address of one of two texts, each
// zero-terminated both as 8-bit and as 16-bit characters and long enough
// for a GUID and a time; the second holds 16-bit units with a 0 low byte
// and units above 0xFF.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "format/format.h"
#include "tests/format/reference_model.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kSlots = 64;
constexpr size_t kLargeBuffer = 1 << 16;

alignas(8) const uint8_t kTarget[48] = {'F',  'u',  'z',  'z',  0xE9, '%',  'd',  '\n', 0x81, 0xFF, 7, 0x12,
                                        0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 'z',  0,    0,    0, 0};
// As 16-bit text: 0x0057 0x4100 0x0100 0x01FF 0xFF41 0x0071 0x7F80 0x0A09
// 0x000D, then 0; as 8-bit text "W".
alignas(8) const uint8_t kWideTarget[48] = {'W',  0,   0, 0x41, 0,    1, 0xFF, 0x01, 0x41,
                                            0xFF, 'q', 0, 0x80, 0x7F, 9, 10,   13,   0};

uint64_t Pointer(uint64_t v) {
  if ((v & 1) == 0) return 0;
  return reinterpret_cast<uintptr_t>((v & 2) != 0 ? kWideTarget : kTarget);
}

bool SameAsModel(const reference::Output& model, const char* buffer, uint64_t n) {
  return !model.refused && model.text.size() == n && std::memcmp(model.text.data(), buffer, n) == 0;
}

uint64_t Format(char* buffer, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t n = FormatAscii(buffer, size, format, args);
  va_end(args);
  return n;
}

uint64_t FormatSlots(char* buffer, uint64_t size, const char* format, const uint64_t* s) {
  return Format(buffer, size, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23],
                s[24], s[25], s[26], s[27], s[28], s[29], s[30], s[31], s[32], s[33], s[34], s[35], s[36],
                s[37], s[38], s[39], s[40], s[41], s[42], s[43], s[44], s[45], s[46], s[47], s[48], s[49],
                s[50], s[51], s[52], s[53], s[54], s[55], s[56], s[57], s[58], s[59], s[60], s[61], s[62],
                s[63]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const uint16_t bufferSize = in.U16();
  uint64_t values[8];
  for (uint64_t& v : values) v = in.U64();
  std::vector<char> format;
  // Each directive reads at most one slot and one more per "*": the text is
  // cut before it could read more slots than are passed.
  size_t reads = 0;
  for (uint8_t c : in.Rest()) {
    if (c == 0) break;
    if (c == '%' || c == '*') reads++;
    if (reads >= kSlots - 1) break;
    const bool pointerConversion = c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't';
    format.push_back(static_cast<char>((mode & 1) == 0 && pointerConversion ? 'x' : c));
  }
  format.push_back(0);

  uint64_t slots[kSlots];
  for (size_t i = 0; i < kSlots; i++) {
    const uint64_t v = values[i % 8];
    slots[i] = (mode & 1) == 0 ? v : Pointer(v);
  }

  std::vector<char> large(kLargeBuffer);
  const uint64_t full = FormatSlots(large.data(), large.size(), format.data(), slots);
  FUZZ_CHECK(full < large.size() && large[full] == 0);
  FUZZ_CHECK(
      SameAsModel(reference::Format(true, large.size(), format.data(), slots, kSlots), large.data(), full));

  // The buffer is exactly bufferSize bytes (at least one, for its address).
  std::vector<char> buffer(bufferSize == 0 ? 1 : bufferSize, '\x5A');
  const uint64_t n = FormatSlots(buffer.data(), bufferSize, format.data(), slots);
  if (bufferSize == 0) {
    FUZZ_CHECK(n == 0 && buffer[0] == '\x5A');
    return 0;
  }
  FUZZ_CHECK(n < bufferSize && buffer[n] == 0);
  FUZZ_CHECK(
      SameAsModel(reference::Format(true, bufferSize, format.data(), slots, kSlots), buffer.data(), n));
  FUZZ_CHECK(n <= full && std::memcmp(buffer.data(), large.data(), n) == 0);
  // Only a full buffer cuts the text.
  FUZZ_CHECK(n == full || n == uint64_t{bufferSize} - 1);
  for (uint64_t i = n + 1; i < bufferSize; i++) FUZZ_CHECK(buffer[i] == '\x5A');

  // Refused input writes nothing.
  FUZZ_CHECK(FormatSlots(buffer.data(), kFormatMaxSize + 1, format.data(), slots) == 0);
  FUZZ_CHECK(FormatSlots(nullptr, bufferSize, format.data(), slots) == 0);
  return 0;
}
