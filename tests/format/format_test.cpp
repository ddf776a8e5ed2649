// The formatted text engine: one table of format, arguments and expected
// text, run through FormatAsciiVariadic with a guarded buffer, plus the
// status names and the refused inputs.
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

constexpr uint64_t kE = 0x8000000000000000ULL;
constexpr char kGuard = 0x5A;

uint64_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Result {
  std::string text;
  uint64_t length;
};

// Formats into a buffer of bufferSize with guard bytes behind it, and checks
// that the 0 follows the text and that nothing behind it was touched.
Result FormatGuarded(uint64_t bufferSize, const char* format, const std::vector<uint64_t>& args) {
  std::vector<uint64_t> a(args);
  a.resize(8, 0);
  std::vector<char> buffer(bufferSize + 16, kGuard);
  uint64_t length =
      FormatAsciiVariadic(buffer.data(), bufferSize, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  EXPECT_LT(length, bufferSize) << format;
  if (length >= bufferSize) return {"", length};
  EXPECT_EQ(buffer[length], 0) << format;
  for (uint64_t i = length + 1; i < buffer.size(); i++) {
    if (buffer[i] != kGuard) {
      ADD_FAILURE() << format << ": byte " << i << " written behind the terminator";
      break;
    }
  }
  return {std::string(buffer.data(), length), length};
}

struct Case {
  const char* format;
  std::vector<uint64_t> args;
  std::string expected;
  uint64_t bufferSize = 512;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result r = FormatGuarded(c.bufferSize, c.format, c.args);
    EXPECT_EQ(r.text, c.expected) << "format \"" << c.format << "\" size " << c.bufferSize;
    EXPECT_EQ(r.length, c.expected.size()) << "format \"" << c.format << "\"";
  }
}

const char kAbc[] = "abc";
const char16_t kWideHi[] = u"hi";
// Units whose high byte is set: only the low byte is written.
const char16_t kWideHigh[] = {0x0141, 0x4242, 0};
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};
const EFI_TIME kTimeMax = {65535, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0};
// D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C, once aligned and once at an odd
// address inside a byte array.
const uint8_t kGuidBytes[17] = {0,    0x1A, 0x16, 0x7D, 0xD9, 0xCD, 0x16, 0xDA, 0x4A,
                                0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C};
const char kGuidText[] = "D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C";
alignas(8) const uint8_t kGuidAligned[16] = {0x1A, 0x16, 0x7D, 0xD9, 0xCD, 0x16, 0xDA, 0x4A,
                                             0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C};

TEST(Format, BufferEnd) {
  RunTable({
      {"abcdef", {}, "", 1},
      {"abcdef", {}, "abc", 4},
      {"abc", {}, "abc", 4},
      {"abc", {}, "abc", kFormatMaxSize},
      {"x%dy", {123456}, "x12", 4},                      // cut inside a number
      {"%-6d|", {42}, "42  ", 5},                        // cut inside the trailing blanks
      {"%5d", {42}, "   ", 4},                           // cut inside the leading blanks
      {"%+d", {5}, "+", 2},                              // cut behind the prefix
      {"%g", {P(kGuidAligned)}, "D97D1", 6},             // cut inside a nested text
      {"a\nb", {}, "a\r", 3},                            // cut between CR and LF
      {"%5\n", {}, "   \r", 5},                          // ... of a line-break directive
      {"%*d", {UINT64_MAX, 1}, "       ", 8},            // huge width
      {"%99999999999999999999999d", {1}, "       ", 8},  // saturates, never wraps to a small width
      {"%+.*d", {UINT64_MAX, 5}, "+0000", 6},            // huge precision plus the prefix
  });
}

TEST(Format, Decimal) {
  RunTable({
      {"%5d", {42}, "   42"},
      {"%-5d", {42}, "42   "},
      {"%05d", {42}, "00042"},
      {"%-05d", {42}, "42   "},
      {"%05d", {uint64_t(-42)}, "-0042"},
      {"%+05d", {42}, "+0042"},
      {"% 05d", {42}, " 0042"},
      {"%08.3d", {7}, "     007"},
      {"%.3d", {uint64_t(-7)}, "-007"},
      {"%.5d", {42}, "00042"},
      {"%3d", {123456}, "123456"},
      {"% d", {42}, " 42"},
      {"% d", {uint64_t(-42)}, "-42"},
      {"%+ d", {42}, "+42"},
      {"% +d", {42}, "+42"},
      {"%+d", {uint64_t(-42)}, "-42"},
      {"%d", {0}, "0"},
      {"%.0d", {0}, ""},
      {"%+.0d", {0}, "+"},
      {"%5.0d", {0}, "     "},
      {"%d", {0xFFFFFFFF}, "-1"},
      {"%d", {0x80000000}, "-2147483648"},
      {"%d", {0x100000005}, "5"},
      {"%ld", {uint64_t(-1)}, "-1"},
      {"%Ld", {0x100000005}, "4294967301"},
      {"%ld", {0x8000000000000000}, "-9223372036854775808"},
      {"%ld", {0x7FFFFFFFFFFFFFFF}, "9223372036854775807"},
  });
}

TEST(Format, Separators) {
  RunTable({
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {uint64_t(-1234567)}, "-1,234,567"},
      {"%,10d", {1234567}, " 1,234,567"},
      {"%-,11d|", {1234567}, "1,234,567  |"},
      {"%,05d", {1234}, "1,234"},
      {"%,.6d", {1234}, "1,234"},
      {"%,.0d", {0}, "0"},
      {"%,d", {123}, "123"},
      {"%,d", {1000}, "1,000"},
      {"%+,d", {100000}, "+100,000"},
      {"%,ld", {0x8000000000000000}, "-9,223,372,036,854,775,808"},
      {"%,u", {0xFFFFFFFF}, "4,294,967,295"},
      {"%,lu", {UINT64_MAX}, "18,446,744,073,709,551,615"},
      {"%,x", {0x123456}, "123456"},
      {"%,p", {0x123456}, "123456"},
  });
}

TEST(Format, Unsigned) {
  RunTable({
      {"%u", {uint64_t(-1)}, "4294967295"},
      {"%lu", {uint64_t(-1)}, "18446744073709551615"},
      {"%+u", {5}, "5"},
      {"% u", {5}, " 5"},
      {"%+ u", {5}, " 5"},
      {"%05u", {5}, "00005"},
      {"%-4u|", {5}, "5   |"},
      {"%.3u", {5}, "005"},
  });
}

TEST(Format, Hexadecimal) {
  RunTable({
      {"%x", {31}, "1F"},
      {"%X", {31}, "1F"},
      {"%8x", {31}, "      1F"},
      {"%08x", {31}, "0000001F"},
      {"%8X", {31}, "0000001F"},
      {"%-8X|", {31}, "1F      |"},
      {"%8.3X", {31}, "     01F"},
      {"%.4x", {31}, "001F"},
      {"%x", {uint64_t(-1)}, "FFFFFFFF"},
      {"%lx", {uint64_t(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%x", {0x123456789}, "23456789"},
      {"%LX", {0x123456789}, "123456789"},
      {"%+x", {31}, "+1F"},
      {"% x", {31}, " 1F"},
      {"%+8X", {31}, "+000001F"},
      {"%.0x", {0}, ""},
      {"%x", {0}, "0"},
  });
}

TEST(Format, Pointer) {
  RunTable({
      {"%p", {0x1234ABCD}, "1234ABCD"},
      {"%16p", {0x1234ABCD}, "000000001234ABCD"},
      {"%-16p|", {0x1234ABCD}, "1234ABCD        |"},
      {"%p", {0x123456789ABCDEF0}, "123456789ABCDEF0"},
      {"%+ p", {5}, "5"},
      {"%.4p", {5}, "0005"},
  });
}

TEST(Format, Character) {
  RunTable({
      {"%c", {0x4142}, "B"},
      {"%c", {0}, " "},
      {"%c", {0x10000 | 'C'}, "C"},
      // A character whose low byte is 0 writes that 0 byte; only the
      // character 0 (low 16 bits) is the blank.
      {"%c", {0x4100}, "\0"s},
      {"%c|", {0x0100}, "\0|"s},
      {"%3c", {0x4100}, "  \0"s},
      {"%-3c|", {0x4100}, "\0  |"s},
      {"%c", {0x10000}, " "},
      {"%2c", {0xFFFF0000}, "  "},
      {"%c", {'\n'}, "\n"},
      {"%3c", {'A'}, "  A"},
      {"%-3c|", {'A'}, "A  |"},
      {"%03c", {'A'}, "  A"},
      {"%.0c", {'A'}, ""},
  });
}

TEST(Format, Strings) {
  RunTable({
      {"%a", {P(kAbc)}, "abc"},
      {"%a", {P("")}, ""},
      {"%.2a", {P(kAbc)}, "ab"},
      {"%.5a", {P(kAbc)}, "  abc"},
      {"%.a", {P(kAbc)}, "a"},
      {"%5.0a", {P(kAbc)}, "     "},
      {"%08a", {P("ab")}, "      ab"},
      {"%-5a|", {P("ab")}, "ab   |"},
      {"%.*a", {2, P(kAbc)}, "ab"},
      {"%a", {0}, "<null string>"},
      {"%.3a", {0}, "<nu"},
      {"%15a", {0}, "  <null string>"},
      {"%s", {P(kWideHi)}, "hi"},
      {"%S", {P(kWideHi)}, "hi"},
      {"%5s", {P(kWideHi)}, "   hi"},
      {"%.1S", {P(kWideHi)}, "h"},
      {"%.4s", {P(kWideHi)}, "  hi"},
      {"%s", {P(kWideHigh)}, "AB"},
      {"%s", {0}, "<null string>"},
      {"%S", {0}, "<null string>"},
  });
}

TEST(Format, GuidAndTime) {
  RunTable({
      {"%g", {P(kGuidAligned)}, kGuidText},
      {"%g", {P(kGuidBytes + 1)}, kGuidText},
      {"%40g|", {P(kGuidAligned)}, "    "s + kGuidText + "|"},
      {"%.8g", {P(kGuidAligned)}, "D97D161A"},
      {"%g %d", {P(kGuidAligned), 5}, kGuidText + " 5"s},
      {"%g", {0}, "<null guid>"},
      {"%t", {P(&kTime)}, "03/07/2024  09:05"},
      {"%-18t|", {P(&kTime)}, "03/07/2024  09:05 |"},
      {"%t", {P(&kTimeMax)}, "255/255/65535  255:255"},
      {"%t %d", {P(&kTime), 5}, "03/07/2024  09:05 5"},
      {"%t", {0}, "<null time>"},
  });
}

TEST(Format, StatusValues) {
  RunTable({
      {"%r", {0}, "Success"},
      {"%r", {kE | 14}, "Not Found"},
      {"%r", {6}, "00000006"},
      {"%r", {kE | 34}, "00000022"},
      {"%r", {kE | 0}, "00000000"},
      {"%r", {kE | 0x123456789}, "23456789"},
      {"%r", {0x7FFFFFFFFFFFFFFF}, "FFFFFFFF"},
      {"%.3r", {kE | 14}, "Not"},
      {"%10r", {0}, "   Success"},
      {"%r %d", {6, 7}, "00000006 7"},
  });
}

TEST(Format, StatusNames) {
  const char* const warnings[] = {"Success",
                                  "Warning Unknown Glyph",
                                  "Warning Delete Failure",
                                  "Warning Write Failure",
                                  "Warning Buffer Too Small",
                                  "Warning Stale Data"};
  const char* const errors[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                                "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                                "Device Error",         "Write Protected",    "Out of Resources",
                                "Volume Corrupt",       "Volume Full",        "No Media",
                                "Media changed",        "Not Found",          "Access Denied",
                                "No Response",          "No mapping",         "Time out",
                                "Not started",          "Already started",    "Aborted",
                                "ICMP Error",           "TFTP Error",         "Protocol Error",
                                "Incompatible Version", "Security Violation", "CRC Error",
                                "End of Media",         "Reserved (29)",      "Reserved (30)",
                                "End of File",          "Invalid Language",   "Compromised Data"};
  std::vector<Case> cases;
  for (uint64_t i = 0; i < 6; i++) cases.push_back({"%r", {i}, warnings[i]});
  for (uint64_t i = 0; i < 33; i++) cases.push_back({"%r", {kE | (i + 1)}, errors[i]});
  ASSERT_EQ(cases.size(), 39u);
  RunTable(cases);
}

TEST(Format, OtherConversions) {
  RunTable({
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%-5%|", {}, "%    |"},
      {"%z%d", {7}, "z7"},
      {"%.0z", {}, ""},
      {"abc%", {}, "abc"},
      {"ab%5", {}, "ab     "},
      {"%-5", {}, "     "},
      {"%.5", {}, ""},
      {"%*d", {6, 42}, "    42"},
      {"%3*d", {6, 42}, "    42"},
      {"%*3d", {6, 42}, " 42"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%.3.5d", {7}, "00007"},
      {"%.5.d", {7}, "00007"},
      {"%.*d", {4, 7}, "0007"},
      {"%*.*d", {5, 3, 7}, "  007"},
      {"%*d%d", {3, 1, 2}, "  12"},
  });
}

TEST(Format, LineBreaks) {
  RunTable({
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"a\r", {}, "a\r"},
      {"\n\n", {}, "\r\n\r\n"},
      {"\n\r\n", {}, "\r\n\r\n"},
      {"\r\r", {}, "\r\r"},
      {"%\n", {}, "\r\n"},
      {"%\n\rx", {}, "\r\nx"},
      {"%\r", {}, "\r"},
      {"%4\n", {}, "  \r\n"},
      {"%-4\r|", {}, "\r   |"},
      {"%.1\n", {}, "\r"},
      {"%d\n", {5}, "5\r\n"},
  });
}

// Every refused call returns 0 and leaves the buffer as it was.
TEST(Format, RefusedInput) {
  std::vector<char> longFormat(kFormatMaxSize + 1, 'a');
  longFormat.push_back(0);
  struct Refused {
    bool nullBuffer;
    uint64_t bufferSize;
    const char* format;
  } cases[] = {
      {true, 16, "abc"},
      {false, 16, nullptr},
      {false, 0, "abc"},
      {false, kFormatMaxSize + 1, "abc"},
      {false, 16, longFormat.data()},
  };
  for (const Refused& c : cases) {
    std::vector<char> buffer(kFormatMaxSize + 2, kGuard);
    uint64_t length = FormatAsciiVariadic(c.nullBuffer ? nullptr : buffer.data(), c.bufferSize, c.format, 1);
    EXPECT_EQ(length, 0u) << c.bufferSize;
    for (char b : buffer) ASSERT_EQ(b, kGuard) << "written although refused, size " << c.bufferSize;
  }
}

// The longest format and the largest buffer are still taken.
TEST(Format, LargestAccepted) {
  std::vector<char> format(kFormatMaxSize, 'a');
  format.push_back(0);
  Result r = FormatGuarded(8, format.data(), {});
  EXPECT_EQ(r.text, "aaaaaaa");
  r = FormatGuarded(kFormatMaxSize, format.data(), {});
  EXPECT_EQ(r.length, kFormatMaxSize - 1);
}

// The debug front end hands its own argument list on.
uint64_t Forward(char* buffer, uint64_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  uint64_t length = FormatAscii(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

TEST(Format, ArgumentList) {
  char buffer[64];
  uint64_t length = Forward(buffer, sizeof buffer, "%a=%lx %r\n", P("base"), uint64_t{0xF0000000}, kE | 3);
  EXPECT_EQ(std::string(buffer, length), "base=F0000000 Unsupported\r\n");
  EXPECT_EQ(buffer[length], 0);
}

}  // namespace
