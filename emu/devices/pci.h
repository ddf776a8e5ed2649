// The memory-mapped PCI configuration space of bus 0 at 0xF0000000 (32
// devices x 8 functions x 4 KiB): the host bridge (device 0 function 0) with
// its index/data pair at 0xB8/0xBC and the indirect register space behind
// it, and the fabric devices 0x18-0x1F with plain function registers. Other
// functions are absent: they read all ones and drop writes.
#pragma once

#include <stdint.h>

inline constexpr uint64_t kEmuPciBase = 0xF0000000;
inline constexpr uint64_t kEmuPciSize = 32 * 8 * 0x1000;
inline constexpr unsigned kEmuPciIndexOffset = 0xB8;
inline constexpr unsigned kEmuPciDataOffset = 0xBC;

// An indirect register with side effects, owned by another device.
struct EmuIndirectRegister {
  uint32_t address;
  void* context;
  uint32_t (*read)(void* context, uint32_t address);
  void (*write)(void* context, uint32_t address, uint32_t value);
};

extern "C" {

// Clears the space and attaches it to the machine.
bool EmuPciAttach(void);

// Function registers (offsets 0-0x3FF) of the host bridge and the fabric
// devices, set and read without an access being recorded. Other functions
// are ignored (set) or read all ones (peek).
void EmuPciSetConfig32(unsigned device, unsigned function, unsigned offset, uint32_t value);
uint32_t EmuPciPeekConfig32(unsigned device, unsigned function, unsigned offset);

// Indirect registers: a hooked register goes to its owner; any other keeps
// what is written (0 until then).
bool EmuPciAddIndirectRegister(const EmuIndirectRegister* reg);
void EmuPciSetIndirect(uint32_t address, uint32_t value);
uint32_t EmuPciPeekIndirect(uint32_t address);
uint32_t EmuPciPeekIndex(void);

}  // extern "C"
