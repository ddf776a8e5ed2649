// The emulated UART: transmit record and a line status whose two
// transmitter bits show independently.
#include "emu/devices/uart.h"

#include "emu/machine.h"

namespace {

constexpr uint64_t kRegThr = 0;
constexpr uint64_t kRegLsr = 5;
constexpr uint64_t kRegisterCount = 8;

// `after` is a 1-based read number: with 2, the first read does not show the bit and the second
// does. 0 means never.
bool Shows(uint32_t after, uint32_t reads) { return after != 0 && reads >= after; }

uint64_t UartRead(void* context, uint64_t offset, unsigned width) {
  auto* u = static_cast<EmuUart*>(context);
  // Only the exact register address counts: with stride 4 the line status is at offset 20, and 21
  // reads 0 without being counted.
  if (offset % u->stride != 0 || offset / u->stride != kRegLsr) return 0;
  u->statusReads++;
  // The stall counts from txAtSetting: set to 3 after 10 bytes, it takes hold once txCount reaches
  // 13. Such reads still add to statusReads.
  if (u->stallAfter != 0 && u->txCount - u->txAtSetting >= u->stallAfter) return 0;
  // The count stops at its maximum, since wrapping to 0 would make bits that already show vanish
  // again.
  if (u->readsSinceTx != UINT32_MAX) u->readsSinceTx++;
  uint8_t status = 0;
  if (Shows(u->holdingAfter, u->readsSinceTx)) status |= kUartLsrHoldingEmpty;
  if (Shows(u->transmitterAfter, u->readsSinceTx)) status |= kUartLsrTransmitterEmpty;
  return status;
}

void UartWrite(void* context, uint64_t offset, unsigned width, uint64_t value) {
  auto* u = static_cast<EmuUart*>(context);
  if (offset % u->stride != 0 || offset / u->stride != kRegThr) return;
  if (u->txCount < kUartTxCapacity) u->tx[u->txCount] = static_cast<uint8_t>(value);
  // Bytes past the capacity are counted though not kept, so txCount can exceed the size of `tx`.
  u->txCount++;
  u->readsSinceTx = 0;
}

// The storage becomes the device's context, so it must outlive the attachment. `tx` is not
// cleared; UartTxAt hides old bytes by checking txCount.
bool Attach(EmuUart* uart, bool isPort, uint64_t base, unsigned stride) {
  if (uart == nullptr || stride == 0) return false;
  uart->isPort = isPort;
  uart->base = base;
  uart->stride = stride;
  uart->holdingAfter = 1;
  uart->transmitterAfter = 1;
  uart->stallAfter = 0;
  uart->readsSinceTx = 0;
  uart->statusReads = 0;
  uart->txCount = 0;
  uart->txAtSetting = 0;
  MachineDevice device = {isPort, base, kRegisterCount * stride, uart, UartRead, UartWrite};
  return MachineAttach(&device);
}

}  // namespace

extern "C" {

bool UartAttachIo(EmuUart* uart, uint16_t base) { return Attach(uart, true, base, 1); }
bool UartAttachMmio(EmuUart* uart, uint64_t base, unsigned stride) {
  return Attach(uart, false, base, stride);
}
void UartDetach(EmuUart* uart) { MachineDetach(uart); }

void UartSetReadyAfter(EmuUart* uart, uint32_t reads) { UartSetBitsAfter(uart, reads, reads); }

void UartSetBitsAfter(EmuUart* uart, uint32_t holding, uint32_t transmitter) {
  uart->holdingAfter = holding;
  uart->transmitterAfter = transmitter;
  uart->readsSinceTx = 0;
}

void UartSetStallAfter(EmuUart* uart, uint64_t bytes) {
  uart->stallAfter = bytes;
  uart->txAtSetting = uart->txCount;
}

uint64_t UartTxCount(const EmuUart* uart) { return uart->txCount; }
uint8_t UartTxAt(const EmuUart* uart, uint64_t index) {
  return index < uart->txCount && index < kUartTxCapacity ? uart->tx[index] : 0;
}
uint64_t UartStatusReads(const EmuUart* uart) { return uart->statusReads; }

}  // extern "C"
