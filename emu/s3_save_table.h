// The S3 save table that other drivers build and store in the shared S3
// record, for the tests, the production-image harness and the OVMF
// stand-in: its layout is known here, written from the platform's
// definition, not taken from the driver. Freestanding, except for
// NewS3SaveTable (host only, emu/s3_save_table.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace emu {

class Firmware;

// The table's start: the signature (u32) at 0, BoundaryOffset (u64) at 32
// and CloseOffset (u64) at 40, each an offset from the table's start; the
// boundary marker (u32) at BoundaryOffset, the close mark (u16) at
// CloseOffset. A valid table has this signature and this boundary marker.
inline constexpr uint32_t kS3SaveTableSignature = 0x54335341;  // "AS3T" in memory order
inline constexpr uint32_t kS3SaveTableBoundary = 0x01558844;
inline constexpr size_t kS3SaveTableStartSize = 48;
inline constexpr size_t kS3SaveTableSize = 64;

// What a table holds; the defaults give a valid one.
struct S3SaveTableLayout {
  uint32_t signature = kS3SaveTableSignature;
  uint64_t boundaryOffset = 48;
  uint32_t boundary = kS3SaveTableBoundary;
  uint64_t closeOffset = 56;
  uint16_t closeMark = 0;  // what the close mark holds before the table is closed
};

// Writes the table into the `size` bytes at `bytes`: zeros, then the fields
// of `layout`, little-endian. False, with nothing written, when a field
// would lie past the end.
inline bool WriteS3SaveTable(void* bytes, size_t size, const S3SaveTableLayout& layout = {}) {
  if (size < kS3SaveTableStartSize || layout.boundaryOffset > size - 4 || layout.closeOffset > size - 2)
    return false;
  auto* t = static_cast<uint8_t*>(bytes);
  auto put = [t](uint64_t at, uint64_t value, int width) {
    for (int i = 0; i < width; i++) t[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  for (size_t i = 0; i < size; i++) t[i] = 0;
  put(0, layout.signature, 4);
  put(32, layout.boundaryOffset, 8);
  put(40, layout.closeOffset, 8);
  put(layout.boundaryOffset, layout.boundary, 4);
  put(layout.closeOffset, layout.closeMark, 2);
  return true;
}

// A table of kS3SaveTableSize bytes in the firmware's boot-services pool (so
// that the driver's FreePool of it is a good one), or null when the pool or
// the layout refuses it.
uint8_t* NewS3SaveTable(Firmware& fw, const S3SaveTableLayout& layout = {});

}  // namespace emu
