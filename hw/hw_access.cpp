// Width-coded port and memory access and the register operations: each is
// exactly one access through the processor seam. The caller's value is an
// ordinary variable at any alignment; only the width's bytes of it are read
// or written.
#include "hw/hw_access.h"

#include "base/unaligned.h"
#include "hw/fatal_stop.h"
#include "hw/port_codes.h"
#include "hw/processor.h"

namespace {

// Bytes moved for a width code (bit 7 is ignored for 1, 2 and 3), or 0 for a
// code outside the table.
unsigned WidthBytes(uint32_t width) {
  switch (width) {
    case 1:
    case 129:
      return 1;
    case 2:
    case 130:
      return 2;
    case 3:
    case 131:
      return 4;
    default:
      return 0;
  }
}

// The width's bytes of the caller's value, zero-extended.
uint32_t LoadValue(unsigned bytes, const void* value) {
  if (bytes == 1) return *static_cast<const uint8_t*>(value);
  if (bytes == 2) return LoadUnaligned<uint16_t>(value);
  return LoadUnaligned<uint32_t>(value);
}

void StoreValue(unsigned bytes, void* value, uint32_t v) {
  if (bytes == 1)
    *static_cast<uint8_t*>(value) = static_cast<uint8_t>(v);
  else if (bytes == 2)
    StoreUnaligned<uint16_t>(value, static_cast<uint16_t>(v));
  else
    StoreUnaligned<uint32_t>(value, v);
}

// The guard of the four width-coded operations: an unknown code stops the
// machine; if a debugger releases the stop the caller returns without any
// access. A null value pointer is refused the same way, without a stop.
unsigned CheckedWidth(uint32_t width, const void* value, uint32_t stopCode) {
  unsigned bytes = WidthBytes(width);
  if (bytes == 0) {
    FatalStop(stopCode);
    return 0;
  }
  return value == nullptr ? 0 : bytes;
}

}  // namespace

extern "C" {

void PortRead(uint32_t width, uint16_t port, void* value) {
  unsigned bytes = CheckedWidth(width, value, kStopPortRead);
  if (bytes == 0) return;
  uint32_t v = bytes == 1 ? CpuIoRead8(port) : bytes == 2 ? CpuIoRead16(port) : CpuIoRead32(port);
  StoreValue(bytes, value, v);
}

void PortWrite(uint32_t width, uint16_t port, const void* value) {
  unsigned bytes = CheckedWidth(width, value, kStopPortWrite);
  if (bytes == 0) return;
  uint32_t v = LoadValue(bytes, value);
  if (bytes == 1)
    CpuIoWrite8(port, static_cast<uint8_t>(v));
  else if (bytes == 2)
    CpuIoWrite16(port, static_cast<uint16_t>(v));
  else
    CpuIoWrite32(port, v);
}

void MemRead(uint32_t width, uint64_t address, void* value) {
  unsigned bytes = CheckedWidth(width, value, kStopMemRead);
  if (bytes == 0) return;
  uint32_t v = bytes == 1   ? CpuMmioRead8(address)
               : bytes == 2 ? CpuMmioRead16(address)
                            : CpuMmioRead32(address);
  StoreValue(bytes, value, v);
}

void MemWrite(uint32_t width, uint64_t address, const void* value) {
  unsigned bytes = CheckedWidth(width, value, kStopMemWrite);
  if (bytes == 0) return;
  uint32_t v = LoadValue(bytes, value);
  if (bytes == 1)
    CpuMmioWrite8(address, static_cast<uint8_t>(v));
  else if (bytes == 2)
    CpuMmioWrite16(address, static_cast<uint16_t>(v));
  else
    CpuMmioWrite32(address, v);
}

uint64_t MsrRead(uint32_t msr) { return CpuMsrRead(msr); }

// A plain read-modify-write: written back even when no bit changes.
void MsrOrWrite(uint32_t msr, uint64_t bits) { CpuMsrWrite(msr, CpuMsrRead(msr) | bits); }

void PortWrite32Ex(uint32_t edx, uint32_t eax, uint32_t ebx) { CpuIoWrite32Ex(edx, eax, ebx); }

uint64_t Dr2Read(void) { return CpuDr2Read(); }
uint64_t Dr3Read(void) { return CpuDr3Read(); }
uint64_t Dr7Read(void) { return CpuDr7Read(); }
void Dr2Write(uint64_t value) { CpuDr2Write(value); }
void Dr7Write(uint64_t value) { CpuDr7Write(value); }
uint64_t Cr4Read(void) { return CpuCr4Read(); }
void Cr4Write(uint64_t value) { CpuCr4Write(value); }

}  // extern "C"
