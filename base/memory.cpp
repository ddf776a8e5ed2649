// Pool allocation through the boot services, and clearing, copying and
// filling of memory.
//
// The bulk of a clear or an upward copy moves 8-byte words starting at the
// first byte, whatever its alignment; rep stosq / rep movsq move them with
// general registers only, which is all the firmware image may use. The byte
// loops carry an empty asm on their pointer so that the compiler cannot
// recognise them as memset/memmove idioms: the image's own memset and memcpy
// (base/crt.cpp) are built on these primitives, and such a call would recurse.
#include "base/memory.h"

#include "base/services.h"

namespace {

// Hides the pointer's value from the optimiser, afresh in every iteration
// (volatile: never hoisted out of the loop).
inline uint8_t* Opaque(uint8_t* p) {
  __asm__ volatile("" : "+r"(p));
  return p;
}

// Stores `words` zero 8-byte words from p upward; returns the address behind
// the last one.
inline uint8_t* ZeroWords(uint8_t* p, uint64_t words) {
  __asm__ volatile("rep stosq" : "+D"(p), "+c"(words) : "a"(0ULL) : "memory");
  return p;
}

// Copies `words` 8-byte words upward; advances both pointers behind them.
inline void CopyWordsUp(uint8_t*& d, const uint8_t*& s, uint64_t words) {
  __asm__ volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
}

void* Allocate(EFI_MEMORY_TYPE type, uint64_t size) {
  // Before start-up has recorded the boot services there is no pool.
  if (mBootServices == nullptr) return nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = mBootServices->AllocatePool(type, size, &buffer);
  // On an error the service may have left anything in buffer.
  return EFI_ERROR(status) ? nullptr : buffer;
}

}  // namespace

extern "C" {

void* PoolAlloc(EFI_MEMORY_TYPE type, uint64_t size) { return Allocate(type, size); }

void* PoolAllocZeroed(EFI_MEMORY_TYPE type, uint64_t size) {
  void* buffer = Allocate(type, size);
  if (buffer != nullptr) MemZero(buffer, size);
  return buffer;
}

void* PoolAllocCopy(uint64_t size, const void* source) {
  // A source that cannot be read is refused before anything is allocated.
  if (size != 0 && source == nullptr) return nullptr;
  void* buffer = Allocate(EfiBootServicesData, size);
  if (buffer != nullptr && size != 0 && buffer != source) MemCopy(buffer, source, size);
  return buffer;
}

void* MemZero(void* buffer, uint64_t length) {
  uint8_t* p = ZeroWords(static_cast<uint8_t*>(buffer), length / 8);
  for (uint64_t i = 0; i < length % 8; i++) Opaque(p)[i] = 0;
  return buffer;
}

void* MemCopy(void* destination, const void* source, uint64_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  if (length == 0 || d == s) return destination;
  // Downward only when the destination starts inside the source area, above
  // its first byte: an upward copy would overwrite source bytes before they
  // are read. Compared as unsigned addresses.
  uintptr_t from = reinterpret_cast<uintptr_t>(s), to = reinterpret_cast<uintptr_t>(d);
  if (from < to && to - from < length) {
    for (uint64_t i = length; i-- > 0;) Opaque(d)[i] = s[i];
    return destination;
  }
  CopyWordsUp(d, s, length / 8);
  for (uint64_t i = 0; i < length % 8; i++) Opaque(d)[i] = s[i];
  return destination;
}

void* MemFill(void* buffer, uint64_t length, uint64_t value) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint8_t byte = static_cast<uint8_t>(value);
  for (uint64_t i = 0; i < length; i++) Opaque(p)[i] = byte;
  return buffer;
}

}  // extern "C"
