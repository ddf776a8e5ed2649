// A bit field of a register value, named once by its highest and lowest bit
// (high bit first, as register tables number them). A register is then a
// group of such fields; the value itself stays a plain integer, so records
// shared with other drivers keep their layout.
#pragma once

#include <stdint.h>

template <typename T, unsigned High, unsigned Low>
struct BitField {
  static_assert(High >= Low && High < 8 * sizeof(T), "field outside its register");

  static constexpr unsigned kShift = Low;
  static constexpr unsigned kWidth = High - Low + 1;
  static constexpr T kMax = static_cast<T>(kWidth >= 64 ? ~0ULL : (1ULL << (kWidth % 64)) - 1);
  static constexpr T kMask = static_cast<T>(static_cast<uint64_t>(kMax) << Low);

  // The field's value, shifted down to bit 0.
  static constexpr T Get(T reg) { return static_cast<T>((static_cast<uint64_t>(reg) & kMask) >> Low); }
  static constexpr bool IsSet(T reg) { return (reg & kMask) != 0; }
  // reg with the field replaced by value; bits of value beyond the field
  // are dropped, every other bit of reg is kept.
  static constexpr T Set(T reg, uint64_t value) {
    return static_cast<T>((static_cast<uint64_t>(reg) & ~static_cast<uint64_t>(kMask)) |
                          ((value << Low) & kMask));
  }
  // A register value that holds only this field.
  static constexpr T Make(uint64_t value) { return Set(0, value); }
};
