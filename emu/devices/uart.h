// An emulated 8250/16550 UART: the transmit holding register (register 0)
// records what is written, and the line status register (register 5) is
// programmable: ready from the nth status read after the last transmit (or
// after attach), or never ready. Registers sit `stride` bytes apart, at I/O
// ports or memory addresses. Other registers read 0 and drop writes.
// Freestanding with the caller's storage, like the machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kUartTxCapacity = 16384;
inline constexpr uint8_t kUartStatusReady = 0x60;  // holding register and transmitter empty

struct EmuUart {
  bool isPort;
  uint64_t base;
  unsigned stride;
  uint8_t readyStatus;  // the line status once ready
  uint8_t busyStatus;   // the line status before that
  uint32_t readyAfter;  // 0: never ready
  uint32_t readsSinceTx;
  uint64_t statusReads;
  uint64_t txCount;  // bytes transmitted; the first kUartTxCapacity are kept
  uint8_t tx[kUartTxCapacity];
};

extern "C" {

// Sets the UART up (always ready, status 0x60 / 0x00) and attaches it to the
// machine. False when the machine refuses the range.
bool UartAttachIo(EmuUart* uart, uint16_t base);
bool UartAttachMmio(EmuUart* uart, uint64_t base, unsigned stride);
void UartDetach(EmuUart* uart);

// Ready on the nth status read after the last transmit or after this call
// (1: at once); 0: never.
void UartSetReadyAfter(EmuUart* uart, uint32_t reads);
// The line status values shown while busy and once ready.
void UartSetStatus(EmuUart* uart, uint8_t busy, uint8_t ready);

// Peeks, without an access.
uint64_t UartTxCount(const EmuUart* uart);
uint8_t UartTxAt(const EmuUart* uart, uint64_t index);  // 0 past what is kept
uint64_t UartStatusReads(const EmuUart* uart);

}  // extern "C"
