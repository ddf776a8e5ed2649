// The driver's port 0x80 protocol as the host side reads it, stated here
// once, independently of the driver's own constants: the ports, the fatal
// stop's mark, the port sink's text frame markers and the values of the
// fatal stop's display loop. Freestanding: the emulation image includes it.
#pragma once

#include <stdint.h>

namespace emu {

// Progress and stop codes (32 bits) and the port sink's text (8 bits).
inline constexpr uint16_t kPort80 = 0x80;
// The fatal stop's mark: 0xDEAD, 16 bits, written just before its code.
inline constexpr uint16_t kStopPort = 0xE0;
inline constexpr uint16_t kStopMark = 0xDEAD;
// A text frame: this 32-bit start marker, 8-bit text writes, the end marker.
inline constexpr uint32_t kTextFrameStart = 0x5F535452;  // "RTS_" in memory order
inline constexpr uint32_t kTextFrameEnd = 0x5F454E44;    // "DNE_"

// What the fatal stop writes to port 0x80 at position k of its display
// loop: the word (0xDEAD << 48) | (code << 16) turned left 8 bits a step,
// the same six values every cycle.
constexpr uint32_t StopDisplayValue(uint32_t code, uint64_t k) {
  const uint64_t word = (static_cast<uint64_t>(kStopMark) << 48) | (static_cast<uint64_t>(code) << 16);
  const unsigned bits = 8 * static_cast<unsigned>(k % 6 + 1);
  return static_cast<uint32_t>((word << bits) | (word >> (64 - bits)));
}

}  // namespace emu
