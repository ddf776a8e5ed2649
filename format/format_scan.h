// Scanning of format text: the length count goes byte by byte, so it never
// reads past the 0, and notes the stops it passes; plain runs of a format
// with more stops than it notes go eight characters per step.
#pragma once

#include <stdint.h>

#include "base/unaligned.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte order of the word scan");

// A word at any address; the compiler turns this into one load.
inline uint64_t FormatLoadWord(const char* text) { return LoadUnaligned<uint64_t>(text); }

inline constexpr uint64_t kFormatOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kFormatHighs = 0x8080808080808080ULL;

// Marks the zero bytes of word. A byte above a marked one may be marked by
// mistake (borrow), so only the lowest mark is exact, and only it is used.
inline uint64_t FormatZeroBytes(uint64_t word) { return (word - kFormatOnes) & ~word & kFormatHighs; }

inline uint64_t FormatBytesEqual(uint64_t word, char c) {
  return FormatZeroBytes(word ^ (kFormatOnes * static_cast<uint8_t>(c)));
}

inline uint64_t FormatFirstMarked(uint64_t marks) {
  return static_cast<uint64_t>(__builtin_ctzll(marks)) >> 3;
}

// Marks the bytes of word below n (n at most 128); as above, only the lowest
// mark is exact.
inline uint64_t FormatBytesBelow(uint64_t word, uint8_t n) {
  return (word - kFormatOnes * n) & ~word & kFormatHighs;
}

// Where plain text stops: a "%", LF or CR, and also the 0 and any other
// control character below CR (a tab, say). The main loop copies those others
// as plain text, so stopping at them costs time, not output.
inline uint64_t FormatStopBytes(uint64_t word) {
  return FormatBytesEqual(word, '%') | FormatBytesBelow(word, '\r' + 1);
}

// The characters the main loop acts on: "%", LF, CR and the 0.
struct FormatStopTable {
  bool stop[256];
};

constexpr FormatStopTable FormatMakeStopTable() {
  FormatStopTable table{};
  const uint8_t stops[] = {0, '%', '\n', '\r'};
  for (uint8_t c : stops) table.stop[c] = true;
  return table;
}

inline constexpr FormatStopTable kFormatStopTable = FormatMakeStopTable();

// Stops noted by the length count, so that the main loop need not look for
// them again; a format with more of them has the rest found word by word.
inline constexpr uint32_t kFormatStopCapacity = 16;

struct FormatScan {
  // Characters before the 0, or limit + 1 when there is none within the
  // first limit + 1 characters.
  uint64_t length;
  // Offsets of the first stops before the 0, in order.
  uint32_t stops[kFormatStopCapacity];
  uint32_t stopCount;
  // Every stop before the 0 is in stops.
  bool complete;
};

// The first i from start on, at most limit + 1, where the character is one
// stop says. Reads a byte at a time and never past that character; eight
// bytes per step keep the loop's own cost off each byte.
template <typename Stop>
[[gnu::always_inline]] inline uint64_t FormatScanUntil(const char* text, uint64_t i, uint64_t limit,
                                                       Stop stop) {
  for (; i + 7 <= limit; i += 8) {
#pragma GCC unroll 8
    for (uint64_t k = 0; k < 8; k++) {
      if (stop(text[i + k])) return i + k;
    }
  }
  for (; i <= limit && !stop(text[i]); i++) {
  }
  return i;
}

// One pass over the format for its length and its stops. Never reads a
// byte past the 0 (nor past limit + 1 characters), since the format may end
// at the last byte of a mapping.
inline void FormatScanText(const char* text, uint64_t limit, FormatScan* scan) {
  uint64_t i = 0;
  uint32_t count = 0;
  for (;;) {
    i = FormatScanUntil(text, i, limit,
                        [](char c) { return kFormatStopTable.stop[static_cast<uint8_t>(c)]; });
    if (i > limit || text[i] == 0) break;
    scan->stops[count++] = static_cast<uint32_t>(i++);
    if (count == kFormatStopCapacity) {
      i = FormatScanUntil(text, i, limit, [](char c) { return c == 0; });
      break;
    }
  }
  scan->stopCount = count;
  scan->complete = count < kFormatStopCapacity;
  scan->length = i > limit ? limit + 1 : i;
}

// The first stop in [text, end), or end; end is the format's 0 and format
// its first character. A last part shorter than a word is read as the
// format's last word, shifted down.
inline const char* FormatFindStop(const char* text, const char* end, const char* format) {
  for (; end - text >= 8; text += 8) {
    uint64_t marks = FormatStopBytes(FormatLoadWord(text));
    if (marks != 0) return text + FormatFirstMarked(marks);
  }
  if (text == end) return end;
  if (end - format >= 8) {
    // The zeros shifted in from above mark past end.
    uint64_t marks = FormatStopBytes(FormatLoadWord(end - 8) >> (8 * (8 - (end - text))));
    uint64_t first = FormatFirstMarked(marks);
    return first < static_cast<uint64_t>(end - text) ? text + first : end;
  }
  for (; text < end; text++) {
    if (*text == '%' || static_cast<uint8_t>(*text) <= '\r') return text;
  }
  return end;
}
