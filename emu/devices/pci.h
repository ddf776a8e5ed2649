// The memory-mapped PCI configuration space of bus 0 at 0xF0000000 (32
// devices x 8 functions x 4 KiB): the host bridge (device 0 function 0) with
// its index/data pair at 0xB8/0xBC and the indirect register space behind
// it, and the fabric devices 0x18-0x1F with plain function registers, each
// present only once its device is made present. Absent functions read all
// ones and drop writes, as on real hardware.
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

// Makes all eight functions of fabric device 0x18-0x1F present or absent
// (all are absent after attach; the host bridge is always present).
void EmuPciSetDevicePresent(unsigned device, bool present);

// Function registers (offsets 0-0x3FF) of the host bridge and the fabric
// devices, set and read without an access being recorded. Setting works on
// an absent device too (its registers show once it is present); a peek
// sees what a read would: all ones for an absent function.
void EmuPciSetConfig32(unsigned device, unsigned function, unsigned offset, uint32_t value);
uint32_t EmuPciPeekConfig32(unsigned device, unsigned function, unsigned offset);

// Indirect registers: a hooked register goes to its owner; any other keeps
// what is written (0 until then).
bool EmuPciAddIndirectRegister(const EmuIndirectRegister* reg);
void EmuPciSetIndirect(uint32_t address, uint32_t value);
uint32_t EmuPciPeekIndirect(uint32_t address);
uint32_t EmuPciPeekIndex(void);

}  // extern "C"
