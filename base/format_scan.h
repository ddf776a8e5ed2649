// Scanning of format text, eight characters per step: the length count reads
// the format in aligned words and notes the stops it passes; plain runs of a
// format with more stops than it notes are searched in words as well.
#pragma once

#include <stdint.h>

#include "base/unaligned.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte order of the word scan");

inline constexpr uint64_t kFormatOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kFormatLows = 0x7F7F7F7F7F7F7F7FULL;
inline constexpr uint64_t kFormatHighs = 0x8080808080808080ULL;

// Where plain text stops: a "%", and every byte below 14, which takes in the
// 0, LF and CR. The main loop copies the other control characters as plain
// text, so stopping at them costs time, not output. The mark of a byte is
// its top bit; every mark is exact (no borrow or carry crosses a byte):
// adding 0x7F to the low seven bits of a byte carries into its top bit
// unless they are 0, adding 0x80 - 14 unless they are below 14, and a byte
// with its own top bit set is neither.
inline uint64_t FormatStopMarks(uint64_t word) {
  uint64_t low = word & kFormatLows;
  uint64_t notPercent = (low ^ (kFormatOnes * '%')) + kFormatLows;
  uint64_t notBelow = low + kFormatOnes * (0x80 - 14);
  return ~((notPercent & notBelow) | word) & kFormatHighs;
}

// The marks of the zero bytes alone, exact as above.
inline uint64_t FormatZeroMarks(uint64_t word) {
  return ~(((word & kFormatLows) + kFormatLows) | word) & kFormatHighs;
}

// The byte offset of the lowest mark.
inline uint64_t FormatFirstMarked(uint64_t marks) {
  return static_cast<uint64_t>(__builtin_ctzll(marks)) >> 3;
}

// Stops noted by the length count, so that the main loop need not look for
// them again; a format with more of them has the rest found word by word.
// The count stops noting after the word that reaches this many, so up to
// seven more fit behind them.
inline constexpr uint32_t kFormatStopCapacity = 16;

struct FormatScan {
  // Characters before the 0, or limit + 1 when there is none within the
  // first limit + 1 characters.
  uint64_t length;
  // Offsets of the first stops before the 0, in order.
  uint32_t stops[kFormatStopCapacity + 7];
  uint32_t stopCount;
  // Every stop before the 0 is in stops.
  bool complete;
};

// The aligned word at address (a multiple of 8).
inline uint64_t FormatLoadAligned(uintptr_t address) {
  return LoadUnaligned<uint64_t>(reinterpret_cast<const void*>(address));
}

// Notes the stops that marks gives in the word at offset base.
inline uint32_t FormatNoteStops(FormatScan* scan, uint32_t count, uint64_t base, uint64_t marks) {
  for (; marks != 0; marks &= marks - 1) {
    scan->stops[count++] = static_cast<uint32_t>(base + FormatFirstMarked(marks));
  }
  return count;
}

// One pass over the format for its length and its stops. The words it reads
// are aligned, so each lies in the page of a format byte it holds: the first
// one may start below the format and the last end past its 0 (or past
// character limit), yet none reaches a page the format does not touch. Those
// bytes are read, never used; the address sanitizer, which tracks single
// bytes, is told so. A stop noted past character limit does no harm: the
// format is then refused.
[[gnu::no_sanitize_address]] inline void FormatScanText(const char* text, uint64_t limit, FormatScan* scan) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(text);
  uintptr_t word = start & ~uintptr_t{7};
  // base: the offset of the word's first byte from text, modulo 2^64 (the
  // first word's is 0 to 7 below 0). Marks in front of the format are
  // shifted out.
  uint64_t base = word - start;
  uint64_t front = ~uint64_t{0} << (8 * (start - word));
  uint32_t count = 0;
  bool noting = true;
  for (;;) {
    uint64_t value = FormatLoadAligned(word);
    uint64_t marks = FormatStopMarks(value) & front;
    if (marks != 0) {
      // The 0 is a stop too: only a word with stops can end the format.
      uint64_t zeros = FormatZeroMarks(value) & front;
      if (zeros != 0) {
        // The stops in front of the first 0.
        if (noting) count = FormatNoteStops(scan, count, base, marks & ((zeros & (0 - zeros)) - 1));
        uint64_t at = base + FormatFirstMarked(zeros);
        scan->length = at > limit ? limit + 1 : at;
        break;
      }
      if (noting) {
        count = FormatNoteStops(scan, count, base, marks);
        noting = count < kFormatStopCapacity;
      }
    }
    front = ~uint64_t{0};
    base += 8;
    word += 8;
    if (base > limit) {
      // No 0 within the first limit + 1 characters.
      scan->length = limit + 1;
      break;
    }
  }
  scan->stopCount = count;
  scan->complete = noting;
}

// A word at any address; the compiler turns this into one load.
inline uint64_t FormatLoadWord(const char* text) { return LoadUnaligned<uint64_t>(text); }

// The first stop in [text, end), or end; end is the format's 0 and format
// its first character, so every word read here lies inside the format. A
// last part shorter than a word is read as the format's last word, shifted
// down.
inline const char* FormatFindStop(const char* text, const char* end, const char* format) {
  for (; end - text >= 8; text += 8) {
    uint64_t marks = FormatStopMarks(FormatLoadWord(text));
    if (marks != 0) return text + FormatFirstMarked(marks);
  }
  if (text == end) return end;
  if (end - format >= 8) {
    // The zeros shifted in from above mark past end.
    uint64_t marks = FormatStopMarks(FormatLoadWord(end - 8) >> (8 * (8 - (end - text))));
    uint64_t first = FormatFirstMarked(marks);
    return first < static_cast<uint64_t>(end - text) ? text + first : end;
  }
  for (; text < end; text++) {
    if (*text == '%' || static_cast<uint8_t>(*text) <= '\r') return text;
  }
  return end;
}
