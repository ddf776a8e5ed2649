// The emulated fabric: the registers of the fabric devices 0x18-0x1F (bus 0,
// device 0x18 + 4 x socket + die) that the driver reads, and the top-of-memory
// registers. The registers live in the PCI space (attach that first). A die
// the topology does not report is an absent device: it reads all ones.
#pragma once

#include <stdint.h>

extern "C" {

// Function 1 offset 0x200 of socket 0 die 0: the die-present mask for `dies`
// dies (bits 0-3) and the two-socket bit (bit 5); the dies it reports are
// the devices present.
void EmuFabricSetTopology(unsigned sockets, unsigned dies);
// The same register as a raw value (masks with gaps, stray bits). Present
// are socket 0 die 0 and, in each reported socket, the dies whose mask bit
// is set.
void EmuFabricSetTopologyRegister(uint32_t value);
// Function 0 offset 0x3FC of one die: bit 0 limits the space above 4 GB.
void EmuFabricSetLimitRegister(unsigned socket, unsigned die, uint32_t value);
// Bus-range register `index` (0-7) at function 0 offset 0xA0 + 4 x index of
// socket 0 die 0.
void EmuFabricSetBusRange(unsigned index, uint32_t value);
// A bus-range register value in use: buses first..last owned by socket/die.
uint32_t EmuFabricBusRange(unsigned first, unsigned last, unsigned socket, unsigned die);
// MSRs 0xC001001A (below 4 GB) and 0xC001001D (above 4 GB).
void EmuFabricSetTopOfMemory(uint64_t lowTop, uint64_t highTop);

}  // extern "C"
