// The formatted text engine: one table of format, arguments and expected
// text, run through FormatAsciiVariadic with a guarded buffer, plus the
// status names and the refused inputs.
#include "format/format.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/format/reference_model.h"
#include "tests/format/status_names.h"

using namespace std::string_literals;

namespace {

constexpr uint64_t kE = 0x8000000000000000ULL;
constexpr char kGuard = 0x5A;

uint64_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Result {
  std::string text;
  uint64_t length;
};

constexpr size_t kSlots = 24;

uint64_t FormatSlots(char* buffer, uint64_t bufferSize, const char* format,
                     const std::vector<uint64_t>& args) {
  std::vector<uint64_t> a(args);
  a.resize(kSlots, 0);
  return FormatAsciiVariadic(buffer, bufferSize, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                             a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19],
                             a[20], a[21], a[22], a[23]);
}

// Formats into a buffer of bufferSize with guard bytes behind it, and checks
// that the 0 follows the text and that nothing behind it was touched.
Result FormatGuarded(uint64_t bufferSize, const char* format, const std::vector<uint64_t>& args) {
  std::vector<char> buffer(bufferSize + 16, kGuard);
  uint64_t length = FormatSlots(buffer.data(), bufferSize, format, args);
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

// The same into an allocation of exactly bufferSize bytes, so that the
// sanitizer build catches a write past its end.
Result FormatExact(uint64_t bufferSize, const char* format, const std::vector<uint64_t>& args) {
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  uint64_t length = FormatSlots(buffer.get(), bufferSize, format, args);
  if (length >= bufferSize) return {"", length};
  return {std::string(buffer.get(), length), length};
}

struct Case {
  const char* format;
  std::vector<uint64_t> args;
  std::string expected;
  uint64_t bufferSize = 512;
};

// The reference model must give the expected text for each case, too.
void CheckModel(const Case& c) {
  std::vector<uint64_t> slots(c.args);
  slots.resize(kSlots, 0);
  reference::Output model = reference::Format(true, c.bufferSize, c.format, slots.data(), slots.size());
  EXPECT_FALSE(model.refused) << c.format;
  EXPECT_EQ(model.text, c.expected) << "reference model, format \"" << c.format << "\" size " << c.bufferSize;
}

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CheckModel(c);
    for (Result r :
         {FormatGuarded(c.bufferSize, c.format, c.args), FormatExact(c.bufferSize, c.format, c.args)}) {
      EXPECT_EQ(r.text, c.expected) << "format \"" << c.format << "\" size " << c.bufferSize;
      EXPECT_EQ(r.length, c.expected.size()) << "format \"" << c.format << "\"";
    }
  }
}

// Each case once in a buffer that holds all of it, and once in every
// smaller buffer, where it must be cut to the first bufferSize - 1
// characters.
void RunCutTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<Case> cut;
    for (uint64_t size = 1; size <= c.expected.size() + 1; size++) {
      cut.push_back({c.format, c.args, c.expected.substr(0, size - 1), size});
    }
    RunTable(cut);
  }
}

const char kAbc[] = "abc";
const char16_t kWideHi[] = u"hi";
// Units whose high byte is set: only the low byte is written.
const char16_t kWideHigh[] = {0x0141, 0x4242, 0};
// 0x4100 and 0x0100 have a 0 low byte, 0x01FF and 0xFF41 a high one: each
// is written as its low byte, so the text holds two 0 bytes.
const char16_t kWideMixed[] = {0x4100, 0x0100, 0x01FF, 0xFF41, u'z', 0};
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};
const EFI_TIME kTimeMax = {65535, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0};
// Every part shorter than its field: each is filled with zeros.
const EFI_TIME kTimeShort = {5, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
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
      {"abc", {}, "abc", 1000000},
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
      // "l" together with a width.
      {"%12ld|", {uint64_t(-1)}, "          -1|"},
      {"%-12ld|", {0x100000005}, "4294967301  |"},
      {"%012ld", {uint64_t(-5)}, "-00000000005"},
      {"%12d|", {0x100000005}, "           5|"},
      {"%3ld", {0x100000005}, "4294967301"},
      {"%21lu|", {UINT64_MAX}, " 18446744073709551615|"},
      {"%5Lu|", {0x100000000}, "4294967296|"},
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
      // "l" together with a width.
      {"%12lx|", {0x123456789}, "   123456789|"},
      {"%12x|", {0x123456789}, "    23456789|"},
      {"%-12LX|", {0x123456789}, "123456789   |"},
      {"%012lx", {0x123456789}, "000123456789"},
      {"%12lX", {0x123456789}, "000123456789"},
      {"%5lx", {0x123456789}, "123456789"},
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
      {"%s|",
       {P(kWideMixed)},
       "\0\0\xFF"
       "Az|"s},
      {"%S|",
       {P(kWideMixed)},
       "\0\0\xFF"
       "Az|"s},
      {"%7s|",
       {P(kWideMixed)},
       "  \0\0\xFF"
       "Az|"s},
      {"%-7S|",
       {P(kWideMixed)},
       "\0\0\xFF"
       "Az  |"s},
      {"%.3s|", {P(kWideMixed)}, "\0\0\xFF|"s},
      {"%6.4s|",
       {P(kWideMixed)},
       "  \0\0\xFF"
       "A|"s},
      {"%-6.2s|", {P(kWideMixed)}, "\0\0    |"s},
      {"%.0s|", {P(kWideMixed)}, "|"},
      {"%.7s|",
       {P(kWideMixed)},
       "  \0\0\xFF"
       "Az|"s},
      {"%ls|",
       {P(kWideMixed)},
       "\0\0\xFF"
       "Az|"s},
  });
}

// Bytes that end exactly where a readable page ends, the page behind it
// inaccessible: a read past them faults in every build, not only under the
// sanitizer.
class AtPageEnd {
 public:
  AtPageEnd(const void* bytes, size_t size) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<uint8_t*>(map);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    std::memcpy(base_ + page_ - size, bytes, size);
    data_ = base_ + page_ - size;
  }
  ~AtPageEnd() { munmap(base_, 2 * page_); }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  const uint8_t* get() const { return data_; }

 private:
  size_t page_;
  uint8_t* base_;
  uint8_t* data_;
};

// A precision bounds what is read: text without a terminator, in an
// allocation of exactly its size and at the end of a page, is read no
// further than shown, also when the field is cut.
TEST(Format, PrecisionBoundsTheRead) {
  auto exact = [](const void* bytes, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), bytes, size);
    return copy;
  };
  auto table = [](const uint8_t* narrow, const uint8_t* wide, const uint8_t* none) {
    return std::vector<Case>{
        {"%.3a|", {P(narrow)}, "abc|"},
        {"%.2a|", {P(narrow)}, "ab|"},
        {"%5.3a|", {P(narrow)}, "  abc|"},
        {"%-4.3a|", {P(narrow)}, "abc |"},
        {"%.*a|", {3, P(narrow)}, "abc|"},
        {"%.3s|", {P(wide)}, "xyz|"},
        {"%-5.2S|", {P(wide)}, "xy   |"},
        {"%.*s|", {3, P(wide)}, "xyz|"},
        {"%.0a|", {P(none)}, "|"},
        {"%.0s|", {P(none)}, "|"},
        // Cut by the buffer's end, so written piece by piece.
        {"%-5.3a|", {P(narrow)}, "abc ", 5},
        {"%-5.3s|", {P(wide)}, "xyz ", 5},
    };
  };
  std::unique_ptr<uint8_t[]> narrow = exact("abc", 3);
  std::unique_ptr<uint8_t[]> wide = exact(u"xyz", 6);
  std::unique_ptr<uint8_t[]> none(new uint8_t[0]);
  RunTable(table(narrow.get(), wide.get(), none.get()));
  AtPageEnd narrowAtEnd("abc", 3);
  AtPageEnd wideAtEnd(u"xyz", 6);
  AtPageEnd noneAtEnd("", 0);
  RunTable(table(narrowAtEnd.get(), wideAtEnd.get(), noneAtEnd.get()));
}

// The format itself at the very start and at the very end of a readable
// page, the pages on both sides inaccessible: the length count reads the
// format in aligned words, which must stay inside its page at every
// alignment and length.
TEST(Format, FormatTextAtBothEndsOfAPage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* readable = static_cast<uint8_t*>(map) + page;
  ASSERT_EQ(mprotect(readable, page, PROT_READ | PROT_WRITE), 0);
  const std::string full = "ab%dc\nd%%e%xfghijklmnopq";
  const std::string expected = "ab7c\r\nd%e1Ffghijklmnopq";
  for (size_t length = 0; length <= full.size(); length++) {
    const std::string format = full.substr(0, length);
    char buffer[64];
    char* atStart = reinterpret_cast<char*>(readable);
    char* atEnd = reinterpret_cast<char*>(readable + page - length - 1);
    for (char* text : {atStart, atEnd}) {
      std::memcpy(text, format.c_str(), length + 1);
      uint64_t written = FormatAsciiVariadic(buffer, sizeof buffer, text, uint64_t{7}, uint64_t{0x1F});
      std::vector<uint64_t> slots = {7, 0x1F};
      reference::Output model = reference::Format(true, sizeof buffer, text, slots.data(), slots.size());
      EXPECT_EQ(std::string(buffer, written), model.text) << "length " << length;
    }
  }
  EXPECT_EQ(reference::Format(true, 64, full.c_str(), std::vector<uint64_t>{7, 0x1F}.data(), 2).text,
            expected);
  munmap(map, 3 * page);
}

// An 8-bit string argument at the very start and at the very end of a
// readable page, the pages on both sides inaccessible: its length is counted
// in aligned words, which must stay inside its page at every alignment of
// its end and every length.
TEST(Format, StringArgumentAtBothEndsOfAPage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* readable = static_cast<uint8_t*>(map) + page;
  ASSERT_EQ(mprotect(readable, page, PROT_READ | PROT_WRITE), 0);
  const std::string full = "0123456789abcdefghij";
  for (size_t length = 0; length <= full.size(); length++) {
    char* atStart = reinterpret_cast<char*>(readable);
    char* atEnd = reinterpret_cast<char*>(readable + page - length - 1);
    for (char* text : {atStart, atEnd}) {
      std::memcpy(text, full.c_str(), length);
      text[length] = 0;
      char buffer[64];
      uint64_t written = FormatAsciiVariadic(buffer, sizeof buffer, "[%a]", P(text));
      EXPECT_EQ(std::string(buffer, written), "[" + full.substr(0, length) + "]") << "length " << length;
    }
  }
  munmap(map, 3 * page);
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
      {"%t", {P(&kTimeShort)}, "01/02/0005  03:04"},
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
      // The top bit with bits 32 to 62: no name, whatever the low half.
      {"%r", {kE | 0x100000000 | 14}, "0000000E"},
      {"%r", {kE | 0x4000000000000021}, "00000021"},
      {"%r", {kE | 0x7FFFFFFF00000002}, "00000002"},
      {"%r", {0x4000000000000003}, "00000003"},
      {"%r", {0x100000000}, "00000000"},
      {"%.3r", {kE | 14}, "Not"},
      {"%10r", {0}, "   Success"},
      {"%r %d", {6, 7}, "00000006 7"},
  });
}

TEST(Format, StatusNames) {
  std::vector<Case> cases;
  for (uint64_t i = 0; i < 6; i++) cases.push_back({"%r", {i}, status_names::kWarnings[i]});
  for (uint64_t i = 0; i < 33; i++) cases.push_back({"%r", {kE | (i + 1)}, status_names::kErrors[i]});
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
      // Characters from 0x80 up are conversions of their own, too, and read
      // no argument: bare, behind a width and behind a flag.
      {"%\x80|%d", {7}, "\x80|7"},
      {"%5\x80|", {}, "    \x80|"},
      {"%-3\xFF|", {}, "\xFF  |"},
      {"%+\xC1%d",
       {7},
       "\xC1"
       "7"},
  });
}

// Flags, width, precision and "l" in any order, "l" or "L" first included.
TEST(Format, FlagsInAnyOrder) {
  RunTable({
      {"%l12d|", {0x100000005}, "  4294967301|"},
      {"%L-12x|", {0x123456789}, "123456789   |"},
      {"%l08X", {0x1F}, "0000001F"},
      {"%+Ld", {0x100000005}, "+4294967301"},
      {"%.12Lx", {0x123456789}, "000123456789"},
      {"% Lu", {0x100000000}, " 4294967296"},
      {"%5-d|", {42}, "42   |"},
      {"%0-5d|", {42}, "42   |"},
      {"%5+d", {42}, "  +42"},
      {"%5 0d", {42}, " 42"},  // the "0" starts a new width, 0
      {"%,+d", {1234}, "+1,234"},
      {"%.2-6a|", {P(kAbc)}, "   abc|"},  // behind a "." every number is the precision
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

// More than 16 stops ("%", LF, CR): the rest of the format is searched a
// word at a time, and control characters other than LF and CR stop that
// search but are copied as they are.
TEST(Format, ManyStops) {
  RunTable({
      {"a%%b%%c%%d%%e%%f%%g%%h%%i%%j\tk\x01l\x0B"
       "mnopqrstuvw%%x",
       {},
       "a%b%c%d%e%f%g%h%i%j\tk\x01l\x0Bmnopqrstuvw%x"},
      {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nx\ry\r\nz\n\rw\r",
       {},
       "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nx\ry\r\nz\r\nw\r"},
      {"%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
      {"%%%%%%%%%%%%%%%%%%\x02\x03\x04\x05\x06\x07\x08\x0C", {}, "%%%%%%%%%\x02\x03\x04\x05\x06\x07\x08\x0C"},
      {"%%%%%%%%%%%%%%%%%%abcdefghij%5d|\r", {42}, "%%%%%%%%%abcdefghij   42|\r"},
      {"%%%%%%%%%%%%%%%%%%abcdefghij", {}, "%%%%%%%%%ab", 12},
  });
}

// Plain text keeps the control characters below CR, as any other byte.
TEST(Format, ControlCharactersInPlainText) {
  RunTable({
      {"a\x01\x02\x03\x04\x05\x06\x07\x08\t\x0B\x0C"
       "b",
       {},
       "a\x01\x02\x03\x04\x05\x06\x07\x08\t\x0B\x0C"
       "b"},
      {"\t%d\t", {7}, "\t7\t"},
      {"%\t", {}, "\t"},
      {"%3\x01|", {}, "  \x01|"},
  });
  // The bytes beside the bounds of a stop (1 above the 0, 14 and 15 above
  // CR, "$" and "&" beside "%", and those with the top bit set) at every
  // position of an aligned 16-byte chunk: whichever way the format is read,
  // none of them ends it or changes its text.
  const char plain[] = "\x01$&\x0E\x0F\x7F\x80\xFFz";
  alignas(16) static char area[16][48];
  std::vector<Case> cases;
  for (size_t at = 0; at < 16; at++) {
    std::memcpy(area[at] + at, plain, sizeof plain);
    cases.push_back({area[at] + at,
                     {},
                     "\x01$&\x0E\x0F\x7F\x80\xFF"
                     "z"});
  }
  RunTable(cases);
}

// Every conversion cut at every buffer size: whatever the path, only the
// first bufferSize - 1 characters are written, and nothing behind them.
TEST(Format, CutAtEverySize) {
  RunCutTable({
      {"%s", {P(kWideHi)}, "hi"},
      {"<%s>", {P(u"a longer 16-bit text")}, "<a longer 16-bit text>"},
      {"%s", {0}, "<null string>"},
      {"%a|%c|%c", {P(kAbc), 'Q', 0}, "abc|Q| "},
      {"%d %u %x", {uint64_t(-1234567), 4000000000, 0xBEEF}, "-1234567 4000000000 BEEF"},
      {"%ld %lu %lx",
       {0x8000000000000000, UINT64_MAX, UINT64_MAX},
       "-9223372036854775808 18446744073709551615 FFFFFFFFFFFFFFFF"},
      {"%,d %,lu", {1234567, UINT64_MAX}, "1,234,567 18,446,744,073,709,551,615"},
      {"%+08d|%-6x|%8.5u", {42, 0xAB, 7}, "+0000042|AB    |   00007"},
      {"%12ld|%-12lx|", {uint64_t(-1), 0x123456789}, "          -1|123456789   |"},
      {"%p %16p", {0x1234ABCD, 0x1234ABCD}, "1234ABCD 000000001234ABCD"},
      {"%g|%t|%r|%r",
       {P(kGuidAligned), P(&kTime), kE | 14, 6},
       kGuidText + "|03/07/2024  09:05|Not Found|00000006"s},
      {"%-10.4a|%7s|", {P("abcdef"), P(kWideHi)}, "abcd      |     hi|"},
      {"x\ny\r\n%3\n", {}, "x\r\ny\r\n \r\n"},
  });
}

// Every refused call returns 0 and leaves the buffer as it was.
TEST(Format, RefusedInput) {
  std::vector<char> longFormat(1000001, 'a');
  longFormat.push_back(0);
  struct Refused {
    bool nullBuffer;
    uint64_t bufferSize;
    const char* format;
  } cases[] = {
      {true, 16, "abc"},       {false, 16, nullptr},           {false, 0, "abc"},
      {false, 1000001, "abc"}, {false, 16, longFormat.data()},
  };
  for (const Refused& c : cases) {
    std::vector<char> buffer(1000002, kGuard);
    uint64_t slot = 1;
    EXPECT_TRUE(reference::Format(!c.nullBuffer, c.bufferSize, c.format, &slot, 1).refused) << c.bufferSize;
    uint64_t length = FormatAsciiVariadic(c.nullBuffer ? nullptr : buffer.data(), c.bufferSize, c.format, 1);
    EXPECT_EQ(length, 0u) << c.bufferSize;
    for (char b : buffer) ASSERT_EQ(b, kGuard) << "written although refused, size " << c.bufferSize;
  }
}

// The longest format and the largest buffer are still taken.
TEST(Format, LargestAccepted) {
  std::vector<char> format(1000000, 'a');
  format.push_back(0);
  Result r = FormatGuarded(8, format.data(), {});
  EXPECT_EQ(r.text, "aaaaaaa");
  r = FormatGuarded(1000000, format.data(), {});
  EXPECT_EQ(r.length, 999999u);
}

// Every combination of a few flags, widths, precisions, "l" and each
// conversion, with values at the edges, in a large and in a small buffer:
// the engine's text and count must equal the reference model's.
TEST(Format, AgreesWithTheReferenceModelOnEveryDirectiveForm) {
  // Valid for every pointer conversion: 8-bit and 16-bit text, a GUID and
  // a time (16-bit units 0x4100 and 0x01FF, then 0).
  alignas(8) static const uint8_t kTarget[24] = {'T',  0x00, 0x00, 0x41, 0xFF, 0x01, 'q', 'r', 0x11, 0x22,
                                                 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0,   0,   0,    0};
  const char* const flags[] = {"", "-", "+", " ", ",", "0", "-0", "+ ", " 0,", "+,"};
  const char* const widths[] = {"", "1", "5", "12", "*"};
  const char* const precisions[] = {"", ".", ".0", ".3", ".*", ".25"};
  const char* const sizes[] = {"", "l", "L"};
  const char conversions[] = "duxXpcasSgtr%z\n\r";
  const uint64_t numbers[] = {0, 7, 0x4100, 0xFFFFFFFF, 0x80000000, 0x123456789, kE | 14, kE};
  const uint64_t pointers[] = {0, P(kTarget)};
  uint64_t checked = 0;
  for (const char* flag : flags) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        for (const char* size : sizes) {
          for (const char* c = conversions; *c != 0; c++) {
            for (bool atEnd : {false, true}) {
              std::string format = "<%"s + flag + width + precision + size;
              if (!atEnd) format += std::string(1, *c) + ">";
              bool pointer = std::strchr("asSgt", *c) != nullptr;
              const uint64_t* values = pointer ? pointers : numbers;
              size_t count = pointer ? std::size(pointers) : std::size(numbers);
              for (size_t v = 0; v < count; v++) {
                std::vector<uint64_t> slots;
                if (std::strchr(width, '*') != nullptr) slots.push_back(9);
                if (std::strchr(precision, '*') != nullptr) slots.push_back(2);
                slots.push_back(values[v]);
                slots.resize(kSlots, 0);
                for (uint64_t bufferSize : {uint64_t{64}, uint64_t{6}}) {
                  char buffer[64];
                  uint64_t length = FormatSlots(buffer, bufferSize, format.c_str(), slots);
                  reference::Output model =
                      reference::Format(true, bufferSize, format.c_str(), slots.data(), slots.size());
                  ASSERT_EQ(std::string(buffer, length), model.text)
                      << "format \"" << format << "\" value " << values[v] << " size " << bufferSize;
                  checked++;
                }
              }
              if (atEnd) break;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100000u);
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
