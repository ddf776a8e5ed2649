// The emulated UART: transmit record and programmable line status.
#include "emu/devices/uart.h"

#include "emu/machine.h"

namespace {

constexpr uint64_t kRegThr = 0;
constexpr uint64_t kRegLsr = 5;
constexpr uint64_t kRegisterCount = 8;

uint64_t UartRead(void* context, uint64_t offset, unsigned width) {
  auto* u = static_cast<EmuUart*>(context);
  if (offset % u->stride != 0 || offset / u->stride != kRegLsr) return 0;
  u->statusReads++;
  if (u->readyAfter == 0) return u->busyStatus;
  if (u->readsSinceTx < u->readyAfter) u->readsSinceTx++;
  return u->readsSinceTx >= u->readyAfter ? u->readyStatus : u->busyStatus;
}

void UartWrite(void* context, uint64_t offset, unsigned width, uint64_t value) {
  auto* u = static_cast<EmuUart*>(context);
  if (offset % u->stride != 0 || offset / u->stride != kRegThr) return;
  if (u->txCount < kUartTxCapacity) u->tx[u->txCount] = static_cast<uint8_t>(value);
  u->txCount++;
  u->readsSinceTx = 0;
}

bool Attach(EmuUart* uart, bool isPort, uint64_t base, unsigned stride) {
  if (uart == nullptr || stride == 0) return false;
  uart->isPort = isPort;
  uart->base = base;
  uart->stride = stride;
  uart->readyStatus = kUartStatusReady;
  uart->busyStatus = 0;
  uart->readyAfter = 1;
  uart->readsSinceTx = 0;
  uart->statusReads = 0;
  uart->txCount = 0;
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

void UartSetReadyAfter(EmuUart* uart, uint32_t reads) {
  uart->readyAfter = reads;
  uart->readsSinceTx = 0;
}

void UartSetStatus(EmuUart* uart, uint8_t busy, uint8_t ready) {
  uart->busyStatus = busy;
  uart->readyStatus = ready;
}

uint64_t UartTxCount(const EmuUart* uart) { return uart->txCount; }
uint8_t UartTxAt(const EmuUart* uart, uint64_t index) {
  return index < uart->txCount && index < kUartTxCapacity ? uart->tx[index] : 0;
}
uint64_t UartStatusReads(const EmuUart* uart) { return uart->statusReads; }

}  // extern "C"
