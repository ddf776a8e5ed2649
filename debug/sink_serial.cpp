// The two UART sinks. Neither programs the UART: baud rate, word format and
// FIFO mode are set up before this driver runs.
#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "hw/hw_access.h"
#include "hw/processor.h"

namespace {

// The build's base selects I/O ports (below 0x10000, port numbers taken from
// the low 16 bits) or memory-mapped registers 4 bytes apart.
constexpr bool kSerialIsIo = PcdDebugSerialBase < kSerialMemBase;

uint8_t SerialReadLsr(void) {
  uint8_t status = 0;
  if (kSerialIsIo)
    PortRead(kWidth8, static_cast<uint16_t>(PcdDebugSerialBase + kSerialIoLsrOffset), &status);
  else
    MemRead(kWidth8, PcdDebugSerialBase + kSerialMemLsrOffset, &status);
  return status;
}

void SerialWriteThr(uint8_t character) {
  if (kSerialIsIo)
    PortWrite(kWidth8, static_cast<uint16_t>(PcdDebugSerialBase), &character);
  else
    MemWrite(kWidth8, PcdDebugSerialBase, &character);
}

BOOLEAN SerialSinkSupported(void) { return PcdDebugSinkEnable != 0 ? TRUE : FALSE; }

// A CR goes before every LF; a dropped character does not stop the rest.
void SerialSinkPrint(const char* text, uint64_t length) {
  if (text == nullptr) return;
  for (uint64_t i = 0; i < length; i++) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '\n') (void)SerialPutChar('\r');
    (void)SerialPutChar(c);
  }
}

BOOLEAN SerialFifoSinkSupported(void) { return TRUE; }

// A wait that ran out has nothing to tell: the front end reports nothing.
void SerialFifoSinkPrint(const char* text, uint64_t length) {
  (void)SerialFifoWrite(reinterpret_cast<const uint8_t*>(text), length);
}

// Reads the fixed port's line status until all of `bits` show, at most
// kSerialFifoReads times.
[[nodiscard]] bool SerialFifoWaitFor(uint8_t bits) {
  for (uint32_t i = 0; i < kSerialFifoReads; i++) {
    if ((CpuIoRead8(kSerialFifoLsr) & bits) == bits) return true;
  }
  return false;
}

}  // namespace

extern "C" {

const DebugSink SerialSink = {SerialSinkSupported, DebugSinkNoInit, DebugSinkKeepFilter,
                              DebugSinkPrintOp(SerialSinkPrint)};
const DebugSink SerialFifoSink = {SerialFifoSinkSupported, DebugSinkNoInit, DebugSinkKeepFilter,
                                  DebugSinkPrintOp(SerialFifoSinkPrint)};

BOOLEAN SerialPutChar(uint8_t character) {
  for (uint32_t i = 0; i < kSerialPutCharReads; i++) {
    if ((SerialReadLsr() & kUartLsrThre) != 0) {
      SerialWriteThr(character);
      return TRUE;
    }
  }
  return FALSE;
}

uint64_t SerialFifoWrite(const uint8_t* text, uint64_t length) {
  if (text == nullptr) return 0;
  // Length 0 only waits for the transmitter to go idle; the answer is 0
  // whether or not it did.
  if (length == 0) {
    (void)SerialFifoWaitFor(kUartLsrThre | kUartLsrTemt);
    return 0;
  }
  // An empty transmitter means the 16-byte FIFO is empty too, so a whole
  // burst goes out without a status check between its bytes.
  uint64_t sent = 0;
  while (sent < length) {
    if (!SerialFifoWaitFor(kUartLsrTemt)) return 0;
    for (uint64_t n = 0; n < kSerialFifoBurst && sent < length; n++)
      CpuIoWrite8(kSerialFifoThr, text[sent++]);
  }
  return length;
}

}  // extern "C"
