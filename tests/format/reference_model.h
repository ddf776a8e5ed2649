// A reference model of the formatted text engine, written from its rules
// alone and sharing no code with the driver: it walks the format one
// character at a time, keeps the state of a directive in plain variables,
// builds each field's text as a string and lays it out with plain loops.
// Slow and simple on purpose; the engine's output and count must equal it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reference {

struct Output {
  // The call is refused: it returns 0 and writes nothing.
  bool refused;
  // The characters written before the terminating 0; the count the call
  // returns is text.size().
  std::string text;
};

// bufferSize as the engine takes it (characters, the 0 included); slots are
// the 8-byte argument slots in order. Pointer arguments are dereferenced as
// the rules say; a read beyond slotCount gives 0.
Output Format(bool haveBuffer, uint64_t bufferSize, const char* format, const uint64_t* slots,
              size_t slotCount);

}  // namespace reference
