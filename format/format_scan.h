// Scanning of format text, eight characters per step: the length count reads
// the format in aligned words and notes the stops it passes; plain runs of a
// format with more stops than it notes are searched in words as well.
#pragma once

#include <stdint.h>

#include "base/unaligned.h"
#include "format/format_inline.h"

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
FORMAT_SMALL inline uint64_t FormatStopMarks(uint64_t word) {
  uint64_t low = word & kFormatLows;
  uint64_t notPercent = (low ^ (kFormatOnes * '%')) + kFormatLows;
  uint64_t notBelow = low + kFormatOnes * (0x80 - 14);
  return ~((notPercent & notBelow) | word) & kFormatHighs;
}

// The marks of the zero bytes alone, exact as above.
FORMAT_SMALL inline uint64_t FormatZeroMarks(uint64_t word) {
  return ~(((word & kFormatLows) + kFormatLows) | word) & kFormatHighs;
}

// The byte offset of the lowest mark.
FORMAT_SMALL inline uint64_t FormatFirstMarked(uint64_t marks) {
  return static_cast<uint64_t>(__builtin_ctzll(marks)) >> 3;
}

// The length count reads the format in aligned chunks: an aligned chunk lies
// in the page of every byte it holds. Each chunk gives its stop marks and its
// zero marks, kStride bits a byte, the byte's mark being the lowest of them.
// Eight bytes in a general register wherever the build may use only those
// (the firmware image); sixteen in a vector register where it may use SSE2
// (the host build). The two read the same bytes and mark the same ones.
struct FormatWordChunk {
  static constexpr uint64_t kBytes = 8;
  static constexpr uint64_t kStride = 8;
  FORMAT_UNCHECKED static uint64_t Load(uintptr_t address) {
    uint64_t value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
  }
  FORMAT_SMALL static uint64_t Stops(uint64_t value) { return FormatStopMarks(value); }
  FORMAT_SMALL static uint64_t Zeros(uint64_t value) { return FormatZeroMarks(value); }
};

#if defined(__SSE2__)
struct FormatVectorChunk {
  typedef unsigned char Bytes __attribute__((vector_size(16), may_alias));
  typedef char Signed __attribute__((vector_size(16)));
  static constexpr uint64_t kBytes = 16;
  static constexpr uint64_t kStride = 1;
  [[gnu::no_sanitize_address]] static Bytes Load(uintptr_t address) {
    return *reinterpret_cast<const Bytes*>(address);
  }
  template <typename Marked>
  static uint64_t Mask(Marked marked) {
    return static_cast<uint16_t>(__builtin_ia32_pmovmskb128(reinterpret_cast<Signed>(marked)));
  }
  static uint64_t Stops(Bytes value) { return Mask((value < Bytes{} + 14) | (value == Bytes{} + '%')); }
  static uint64_t Zeros(Bytes value) { return Mask(value == Bytes{}); }
};
using FormatChunk = FormatVectorChunk;
#else
using FormatChunk = FormatWordChunk;
#endif

// Stops noted by the length count, so that the main loop need not look for
// them again; a format with more of them has the rest found word by word.
// The count stops noting after the chunk that reaches this many, so up to
// a chunk's worth more fit behind them.
inline constexpr uint32_t kFormatStopCapacity = 16;

struct FormatScan {
  // Characters before the 0, or limit + 1 when there is none within the
  // first limit + 1 characters.
  uint64_t length;
  // Offsets of the first stops before the 0, in order.
  uint32_t stops[kFormatStopCapacity + FormatChunk::kBytes - 1];
  uint32_t stopCount;
  // Every stop before the 0 is in stops.
  bool complete;
};

// Notes the stops that marks gives in the chunk at offset base.
FORMAT_SMALL inline uint32_t FormatNoteStops(FormatScan* scan, uint32_t count, uint64_t base,
                                             uint64_t marks) {
  for (; marks != 0; marks &= marks - 1) {
    uint64_t at = base + static_cast<uint64_t>(__builtin_ctzll(marks)) / FormatChunk::kStride;
    scan->stops[count++] = static_cast<uint32_t>(at);
  }
  return count;
}

// One pass over the format for its length and its stops. The chunks it
// reads are aligned, so each lies in the page of a format byte it holds: the
// first one may start below the format and the last end past its 0 (or
// past character limit), yet none reaches a page the format does not touch.
// Those bytes are read, never used; the address sanitizer, which tracks
// single bytes, is told so. A stop noted past character limit does no harm:
// the format is then refused.
FORMAT_UNCHECKED inline void FormatScanText(const char* text, uint64_t limit, FormatScan* scan) {
  using Chunk = FormatChunk;
  const uintptr_t start = reinterpret_cast<uintptr_t>(text);
  // The chunk that holds character limit is the last one read.
  const uintptr_t last = start + limit;
  uintptr_t chunk = start & ~uintptr_t{Chunk::kBytes - 1};
  // Marks in front of the format are left out of the first chunk.
  uint64_t front = ~uint64_t{0} << (Chunk::kStride * (start - chunk));
  auto value = Chunk::Load(chunk);
  uint64_t marks = Chunk::Stops(value) & front;
  uint32_t count = 0;
  bool noting = true;
  for (;;) {
    if (marks != 0) {
      // The offset of the chunk's first byte from text, modulo 2^64 (the
      // first chunk's is below 0).
      uint64_t base = chunk - start;
      // The 0 is a stop too: only a chunk with stops can end the format.
      uint64_t zeros = Chunk::Zeros(value) & front;
      if (zeros != 0) {
        // The stops in front of the first 0.
        if (noting) count = FormatNoteStops(scan, count, base, marks & ((zeros & (0 - zeros)) - 1));
        uint64_t at = base + static_cast<uint64_t>(__builtin_ctzll(zeros)) / Chunk::kStride;
        scan->length = at > limit ? limit + 1 : at;
        break;
      }
      if (noting) {
        count = FormatNoteStops(scan, count, base, marks);
        noting = count < kFormatStopCapacity;
      }
    }
    front = ~uint64_t{0};
    chunk += Chunk::kBytes;
    if (chunk > last) {
      // No 0 within the first limit + 1 characters.
      scan->length = limit + 1;
      break;
    }
    value = Chunk::Load(chunk);
    marks = Chunk::Stops(value);
  }
  scan->stopCount = count;
  scan->complete = noting;
}

// A word at any address; the compiler turns this into one load.
FORMAT_SMALL inline uint64_t FormatLoadWord(const char* text) { return LoadUnaligned<uint64_t>(text); }

// The first stop in [text, end), or end; end is the format's 0 and format
// its first character, so every word read here lies inside the format. A
// last part shorter than a word is read as the format's last word, shifted
// down.
FORMAT_SMALL inline const char* FormatFindStop(const char* text, const char* end, const char* format) {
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
