// The three C runtime functions the compiler calls on its own in a
// freestanding image (struct copies, large zero-initialised objects), built
// on the memory primitives. The host build takes them from its C library.
#include "base/memory.h"

#ifdef HSTI_FREESTANDING_IMAGE

extern "C" {

void* memcpy(void* destination, const void* source, size_t length) {
  return MemCopy(destination, source, length);
}

// MemCopy gives the result of a copy through an intermediate buffer for any
// overlap.
void* memmove(void* destination, const void* source, size_t length) {
  return MemCopy(destination, source, length);
}

// MemFill stores the low byte of value, 0 included, as MemZero stores 0.
void* memset(void* buffer, int value, size_t length) {
  return MemFill(buffer, length, static_cast<uint8_t>(value));
}

}  // extern "C"

#endif  // HSTI_FREESTANDING_IMAGE
