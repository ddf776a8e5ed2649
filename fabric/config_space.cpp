// Fabric configuration registers: each die shows as bus 0, device
// 0x18 + 4 x socket + die of the memory-mapped PCI configuration space.
#include "fabric/fabric.h"
#include "fabric/fabric_regs.h"
#include "hw/fatal_stop.h"
#include "hw/hw_access.h"
#include "hw/port_codes.h"

extern "C" {

uint32_t FabricConfigRead(uint64_t socket, uint64_t die, uint64_t function, uint64_t offset) {
  // A released stop goes on with the read, and the masks below keep that
  // read inside bus 0. The offset loses its low two bits as well: a 32-bit
  // read must not straddle two registers, and at offset 0xFFF of device 0x1F
  // function 7 an unaligned one would reach into bus 1.
  if (socket >= 2) FatalStop(kStopFabricSocket);
  if (die >= 4) FatalStop(kStopFabricDie);
  if (function >= 8) FatalStop(kStopFabricFunction);
  if (offset >= 0x400) FatalStop(kStopFabricOffset);
  if ((offset & 3) != 0) FatalStop(kStopFabricAlignment);

  // Device 0x18 + 4 x socket + die for valid arguments; the fields drop
  // whatever a released stop let through beyond them.
  const uint64_t device = (socket * 4 | die) - 8;
  const uint64_t address = kFabricPciConfigBase + PciConfigOffset::Device::Make(device) +
                           PciConfigOffset::Function::Make(function) +
                           PciConfigOffset::Register::Make(offset & ~3ULL);
  uint32_t value = 0;
  MemRead(kWidth32, address, &value);
  return value;
}

uint32_t FabricDieCount(void) {
  // The present dies are the run of set bits from bit 0: adding 1 turns the
  // run into a single carry bit whose position is the run's length.
  const uint32_t topology = FabricConfigRead(0, 0, kFabricTopologyFunction, kFabricTopologyOffset);
  uint32_t carry = FabricTopologyReg::DiePresent::Get(topology) + 1;
  uint32_t dies = 0;
  while ((carry & 1) == 0) {
    carry >>= 1;
    dies++;
  }
  return dies;
}

}  // extern "C"
