// The emulated fabric's registers.
#include "emu/devices/fabric.h"

#include "emu/devices/pci.h"
#include "emu/machine.h"

namespace {

constexpr unsigned kFirstDevice = 0x18;

unsigned DieDevice(unsigned socket, unsigned die) { return kFirstDevice + 4 * socket + die; }

}  // namespace

extern "C" {

void EmuFabricSetTopology(unsigned sockets, unsigned dies) {
  const uint32_t present = dies >= 4 ? 0xF : (1u << dies) - 1;
  EmuFabricSetTopologyRegister(present | (sockets == 2 ? 0x20 : 0));
}

// The devices present are the ones the register reports: in each socket the
// dies of the present mask (bits 0-3), a second socket when bit 5 is set.
// Socket 0 die 0 always answers, since it holds the register.
void EmuFabricSetTopologyRegister(uint32_t value) {
  const unsigned sockets = (value & 0x20) != 0 ? 2 : 1;
  for (unsigned socket = 0; socket < 2; socket++)
    for (unsigned die = 0; die < 4; die++)
      EmuPciSetDevicePresent(DieDevice(socket, die),
                             (socket == 0 && die == 0) || (socket < sockets && ((value >> die) & 1) != 0));
  EmuPciSetConfig32(DieDevice(0, 0), 1, 0x200, value);
}

void EmuFabricSetLimitRegister(unsigned socket, unsigned die, uint32_t value) {
  EmuPciSetConfig32(DieDevice(socket, die), 0, 0x3FC, value);
}

void EmuFabricSetBusRange(unsigned index, uint32_t value) {
  if (index < 8) EmuPciSetConfig32(DieDevice(0, 0), 0, 0xA0 + 4 * index, value);
}

uint32_t EmuFabricBusRange(unsigned first, unsigned last, unsigned socket, unsigned die) {
  return (last & 0xFF) << 24 | (first & 0xFF) << 16 | (socket & 1) << 11 | (die & 3) << 9 | 3;
}

void EmuFabricSetTopOfMemory(uint64_t lowTop, uint64_t highTop) {
  MachineSetMsr(0xC001001A, lowTop);
  MachineSetMsr(0xC001001D, highTop);
}

}  // extern "C"
