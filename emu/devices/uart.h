// An emulated 8250/16550 UART: the transmit holding register (register 0)
// records what is written, and the line status register (register 5) shows
// its two transmitter bits independently: 0x20 (transmit holding register
// empty) and 0x40 (transmitter empty) each show from their own nth status
// read after the last transmit (or after the last setting), or never. A
// sink that waits for the wrong bit therefore waits in vain. Registers sit
// `stride` bytes apart, at I/O ports or memory addresses. Other registers
// read 0 and drop writes. Freestanding with the caller's storage, like the
// machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kUartTxCapacity = 16384;
inline constexpr uint8_t kUartLsrHoldingEmpty = 0x20;
inline constexpr uint8_t kUartLsrTransmitterEmpty = 0x40;

struct EmuUart {
  bool isPort;
  uint64_t base;
  unsigned stride;
  uint32_t holdingAfter;      // reads until 0x20 shows; 0: never
  uint32_t transmitterAfter;  // reads until 0x40 shows; 0: never
  uint64_t stallAfter;        // bytes after which neither bit shows again; 0: no stall
  uint32_t readsSinceTx;
  uint64_t statusReads;
  uint64_t txCount;  // bytes transmitted; the first kUartTxCapacity are kept
  uint64_t txAtSetting;
  uint8_t tx[kUartTxCapacity];
};

extern "C" {

// Sets the UART up (both bits at the first status read, no stall) and
// attaches it to the machine. False when the machine refuses the range.
bool UartAttachIo(EmuUart* uart, uint16_t base);
bool UartAttachMmio(EmuUart* uart, uint64_t base, unsigned stride);
void UartDetach(EmuUart* uart);

// Both bits show on the nth status read after the last transmit or after
// this call (1: at once); 0: never.
void UartSetReadyAfter(EmuUart* uart, uint32_t reads);
// Each bit on its own: 0x20 from read `holding`, 0x40 from read
// `transmitter` (0: that bit never shows).
void UartSetBitsAfter(EmuUart* uart, uint32_t holding, uint32_t transmitter);
// Once `bytes` more bytes have been transmitted after this call, neither
// bit shows again (a transmitter that hangs); 0 undoes it.
void UartSetStallAfter(EmuUart* uart, uint64_t bytes);

// Peeks, without an access.
uint64_t UartTxCount(const EmuUart* uart);
uint8_t UartTxAt(const EmuUart* uart, uint64_t index);  // 0 past what is kept
uint64_t UartStatusReads(const EmuUart* uart);

}  // extern "C"
