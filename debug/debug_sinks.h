// The four sinks of DebugSinkList and the operations they are built from:
// the framed port sink, the hardware debugger channel and the two UART sinks.
#pragma once

#include "base/bitfield.h"
#include "base/uefi.h"
#include "debug/debug_config.h"
#include "debug/debug_sink.h"

// --- Serial sinks (8250 registers, all accesses 8 bits) ---------------------
inline constexpr uint8_t kUartLsrThre = 0x20;        // transmit holding register empty
inline constexpr uint8_t kUartLsrTemt = 0x40;        // transmitter empty
inline constexpr uint64_t kSerialMemBase = 0x10000;  // from here on the base is an address
inline constexpr uint64_t kSerialIoLsrOffset = 5;
inline constexpr uint64_t kSerialMemLsrOffset = 0x14;  // registers 4 bytes apart
inline constexpr uint32_t kSerialPutCharReads = 2000;
inline constexpr uint16_t kSerialFifoThr = 0x3F8;
inline constexpr uint16_t kSerialFifoLsr = 0x3FD;
inline constexpr uint32_t kSerialFifoReads = 65535;
inline constexpr uint64_t kSerialFifoBurst = 16;

// --- Port sink ---------------------------------------------------------------
inline constexpr uint32_t kPortSinkStart = 0x5F535452;  // "RTS_" in memory order
inline constexpr uint32_t kPortSinkEnd = 0x5F454E44;    // "DNE_"

// --- Debugger sink -----------------------------------------------------------
inline constexpr uint32_t kDebuggerHeaderHandle = 0xA019;
inline constexpr uint32_t kDebuggerHeaderSignature = 0xDB1099CC;
inline constexpr uint32_t kDebuggerMsr = 0xC001100A;
inline constexpr uint64_t kDebuggerDr2Port = 0x99CC;

// The fields of DR7 this sink sets, high bit first as the processor's
// register table numbers them; every other bit stays 0.
struct Dr7Reg {
  using G2 = BitField<uint64_t, 5, 5>;       // breakpoint 2 enabled globally
  using Bit10 = BitField<uint64_t, 10, 10>;  // reads as 1
  using Rw2 = BitField<uint64_t, 25, 24>;    // what breakpoint 2 breaks on
  using Len2 = BitField<uint64_t, 27, 26>;   // breakpoint 2's length
};
inline constexpr uint64_t kDr7RwIo = 2;  // I/O reads and writes (with CR4.DE)
inline constexpr uint64_t kDr7Len1Byte = 0;

// The armed DR7: breakpoint 2 on I/O, one byte, enabled globally.
inline constexpr uint64_t kDebuggerDr7 = Dr7Reg::G2::Make(1) | Dr7Reg::Bit10::Make(1) |
                                         Dr7Reg::Rw2::Make(kDr7RwIo) | Dr7Reg::Len2::Make(kDr7Len1Byte);
static_assert(kDebuggerDr7 == 0x2000420);
inline constexpr uint64_t kCr4De = 0x8;
inline constexpr uint32_t kDebuggerChannelEdx = 0xC0BF99CC;
inline constexpr uint16_t kDebuggerBufferedPort = 0xFFED;

// The control record in heap buffer 0xA019, owned by the debugger side. Only
// the named fields are read; Count and the collected text are written.
#pragma pack(push, 1)
struct DebuggerHeader {
  uint32_t Signature;
  uint8_t Reserved0[2];
  uint16_t Capacity;
  uint16_t Count;
  uint8_t Enabled;
  uint8_t Reserved1[7];
  uint8_t Buffered;
  uint8_t Reserved2[5];
  uint64_t Filter;
  uint8_t Reserved3[481];
  // Data: Capacity bytes (at least one) of collected text follow.
};
#pragma pack(pop)
inline constexpr uint64_t kDebuggerDataOffset = 513;
static_assert(sizeof(DebuggerHeader) == kDebuggerDataOffset);
static_assert(offsetof(DebuggerHeader, Signature) == 0);
static_assert(offsetof(DebuggerHeader, Capacity) == 6);
static_assert(offsetof(DebuggerHeader, Count) == 8);
static_assert(offsetof(DebuggerHeader, Enabled) == 10);
static_assert(offsetof(DebuggerHeader, Buffered) == 18);
static_assert(offsetof(DebuggerHeader, Filter) == 24);

// The operations of sinks that have nothing to prepare and keep the filter.
inline void DebugSinkNoInit(void) {}
inline void DebugSinkKeepFilter([[maybe_unused]] uint64_t* filter) {}
inline void DebugSinkNoPrint([[maybe_unused]] const char* text, [[maybe_unused]] uint64_t length) {}

// With debug print switched off at build time the front end never asks a
// sink for its filter or hands it text, so the sink records then carry the
// empty operations and the printing code drops out of the image. IsSupported
// and Init stay: the constructor still runs them.
constexpr void (*DebugSinkPrintOp(void (*print)(const char*, uint64_t)))(const char*, uint64_t) {
  return PcdDebugPrintEnable != 0 ? print : DebugSinkNoPrint;
}
constexpr void (*DebugSinkFilterOp(void (*getFilter)(uint64_t*)))(uint64_t*) {
  return PcdDebugPrintEnable != 0 ? getFilter : DebugSinkKeepFilter;
}

extern "C" {

extern const DebugSink PortSink;
extern const DebugSink DebuggerSink;
extern const DebugSink SerialSink;
extern const DebugSink SerialFifoSink;

// TRUE when the character went out, FALSE when the UART at
// PcdDebugSerialBase stayed busy for kSerialPutCharReads status reads.
[[nodiscard]] BOOLEAN SerialPutChar(uint8_t character);
// Bursts of up to 16 bytes to the UART at port 0x3F8; length 0 waits for the
// transmitter to go idle. Returns length, or 0 when a wait ran out.
[[nodiscard]] uint64_t SerialFifoWrite(const uint8_t* text, uint64_t length);

// The header in heap buffer 0xA019, when DR3 is nonzero and the buffer holds
// at least the fixed 513 bytes of a signed header.
[[nodiscard]] BOOLEAN FindDebuggerHeader(DebuggerHeader** header);
[[nodiscard]] BOOLEAN DebuggerChannelArmed(void);
// The first two bytes of the text to port 0xFFED, then the text collected
// in Data, flushed whenever it is full. Text is stored only into the header
// of heap buffer 0xA019, and only when that buffer has room for the Capacity
// read at the start of the message.
void DebuggerBufferedPrint(const uint8_t* text, uint64_t length, DebuggerHeader* header);

}  // extern "C"
