// Digit writers of the formatted text engine: the digits of a number in
// base 16, base 10 or base 10 with "," between groups of three, written
// backwards from the end of an area whose size the caller has counted
// first. They know nothing of the output buffer; the writer decides where
// the digits go.
#pragma once

#include <stdint.h>

#include "base/unaligned.h"
#include "format/format_inline.h"

// Per call: the digits of a number (at most 20, plus separators), or a
// GUID, time or status text of at most 37 characters and its 0.
inline constexpr uint64_t kFormatScratchSize = 38;

inline constexpr char kFormatDigits[] = "0123456789ABCDEF";

enum class FormatDigitKind : uint8_t { kHex, kDecimal, kGrouped };

// "00" to "FF": two hexadecimal digits per step.
struct FormatHexPairs {
  char pairs[512];
};

constexpr FormatHexPairs FormatMakeHexPairs() {
  FormatHexPairs table{};
  for (int i = 0; i < 256; i++) {
    table.pairs[2 * i] = kFormatDigits[i >> 4];
    table.pairs[2 * i + 1] = kFormatDigits[i & 15];
  }
  return table;
}

inline constexpr FormatHexPairs kFormatHexPairs = FormatMakeHexPairs();

// Digits are written backwards from end, most significant first in the
// result; each writer returns the first character.
inline char* FormatWriteHex(char* end, uint64_t value) {
  char* p = end;
  while (value >= 256) {
    p -= 2;
    StoreUnaligned(p, LoadUnaligned<uint16_t>(&kFormatHexPairs.pairs[2 * (value & 255)]));
    value >>= 8;
  }
  if (value >= 16) {
    p -= 2;
    StoreUnaligned(p, LoadUnaligned<uint16_t>(&kFormatHexPairs.pairs[2 * value]));
  } else {
    *--p = kFormatDigits[value];
  }
  return p;
}

// "00" to "99": two decimal digits per division.
struct FormatDigitPairs {
  char pairs[200];
};

constexpr FormatDigitPairs FormatMakeDigitPairs() {
  FormatDigitPairs table{};
  for (int i = 0; i < 100; i++) {
    table.pairs[2 * i] = static_cast<char>('0' + i / 10);
    table.pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}

inline constexpr FormatDigitPairs kFormatDigitPairs = FormatMakeDigitPairs();

inline void FormatPutPair(char* out, uint64_t pair) {
  StoreUnaligned(out, LoadUnaligned<uint16_t>(&kFormatDigitPairs.pairs[2 * pair]));
}

// Unsigned is uint32_t whenever the value fits, which divides faster.
template <typename Unsigned>
inline char* FormatWriteDecimal(char* end, Unsigned value) {
  char* p = end;
  while (value >= 100) {
    Unsigned rest = value / 100;
    p -= 2;
    FormatPutPair(p, value - rest * 100);
    value = rest;
  }
  if (value >= 10) {
    p -= 2;
    FormatPutPair(p, value);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
}

// Decimal with "," between groups of three digits counted from the right.
inline char* FormatWriteGrouped(char* end, uint64_t value) {
  char* p = end;
  unsigned inGroup = 0;
  do {
    if (inGroup == 3) {
      *--p = ',';
      inGroup = 0;
    }
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    inGroup++;
  } while (value != 0);
  return p;
}

struct FormatPowersOfTen {
  uint64_t powers[20];
};

constexpr FormatPowersOfTen FormatMakePowersOfTen() {
  FormatPowersOfTen table{};
  table.powers[0] = 1;
  for (int i = 1; i < 20; i++) table.powers[i] = table.powers[i - 1] * 10;
  return table;
}

inline constexpr FormatPowersOfTen kFormatPowersOfTen = FormatMakePowersOfTen();

// From the bit length: 1233 / 4096 is just below log10(2), so guess is the
// count or one less (0 counts as 1).
FORMAT_SMALL inline uint64_t FormatDecimalDigits(uint64_t value) {
  uint64_t guess = ((64 - static_cast<uint64_t>(__builtin_clzll(value | 1))) * 1233) >> 12;
  return guess + ((value | 1) >= kFormatPowersOfTen.powers[guess] ? 1 : 0);
}

// The characters FormatWriteDigits writes for value.
FORMAT_SMALL inline uint64_t FormatDigitCount(FormatDigitKind kind, uint64_t value) {
  if (kind == FormatDigitKind::kHex) return (67 - static_cast<uint64_t>(__builtin_clzll(value | 1))) / 4;
  uint64_t count = FormatDecimalDigits(value);
  return kind == FormatDigitKind::kGrouped ? count + (count - 1) / 3 : count;
}

// Writes the digits ending at end.
inline void FormatWriteDigits(char* end, FormatDigitKind kind, uint64_t value) {
  if (kind == FormatDigitKind::kHex) {
    FormatWriteHex(end, value);
  } else if (kind == FormatDigitKind::kGrouped) {
    FormatWriteGrouped(end, value);
  } else if (value <= UINT32_MAX) {
    FormatWriteDecimal(end, static_cast<uint32_t>(value));
  } else {
    FormatWriteDecimal(end, value);
  }
}

// Exactly digits hexadecimal digits of value at out; returns their end.
inline char* FormatPutHex(char* out, uint64_t value, uint64_t digits) {
  for (uint64_t i = digits; i != 0; i--, value >>= 4) out[i - 1] = kFormatDigits[value & 15];
  return out + digits;
}

// Decimal digits of value at out, zeros in front up to minimum digits.
inline char* FormatPutDecimal(char* out, uint32_t value, uint64_t minimum) {
  uint64_t digits = FormatDecimalDigits(value);
  if (digits < minimum) digits = minimum;
  char* first = FormatWriteDecimal(out + digits, value);
  while (first != out) *--first = '0';
  return out + digits;
}
