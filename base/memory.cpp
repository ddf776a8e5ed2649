// Pool allocation through the boot services, and clearing, copying and
// filling of memory.
//
// A clear or a fill stores 8-byte words of the pattern from the first byte
// upward, whatever its alignment, then the last length mod 8 bytes; rep
// stosq and rep movsq move the words with general registers only, which is
// all the firmware image may use. They run forward: the direction flag is
// clear on entry under both calling conventions the code is built for, and
// nothing here sets it, so it is clear on return too. A copy whose
// destination starts inside its source runs downward in 16-byte blocks, each
// loaded whole before it is stored: a block is two 8-byte moves in the image,
// one 16-byte move where the build has vector registers (the host build). The byte loops
// carry an empty asm on their pointer so that the compiler cannot recognise
// them as memset/memmove idioms: the image's own memset and memcpy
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

// Stores `words` copies of the 8-byte pattern from p upward; returns the
// address behind the last one.
inline uint8_t* FillWords(uint8_t* p, uint64_t words, uint64_t pattern) {
  __asm__ volatile("rep stosq" : "+D"(p), "+c"(words) : "a"(pattern) : "memory");
  return p;
}

// Copies `words` 8-byte words upward; advances both pointers behind them.
inline void CopyWordsUp(uint8_t*& d, const uint8_t*& s, uint64_t words) {
  __asm__ volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
}

// 16 bytes at any address, moved as one value.
typedef uint64_t Block __attribute__((vector_size(16), aligned(1), may_alias));

// Copies length bytes from the last one down to the first: two blocks a
// step from the top, then the bytes below them one at a time. Each step
// loads what it moves before it stores, so every source byte is read before
// the store that may overwrite it, for any destination above the source.
void CopyDown(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 2 * sizeof(Block); i -= 2 * sizeof(Block)) {
    const Block* from = reinterpret_cast<const Block*>(s + i) - 2;
    Block high = from[1], low = from[0];
    Block* to = reinterpret_cast<Block*>(Opaque(d) + i) - 2;
    to[1] = high;
    to[0] = low;
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}

// The length bytes from p on, each set to the low byte of pattern (whose
// eight bytes are all the same).
void* Fill(void* buffer, uint64_t length, uint64_t pattern) {
  uint8_t* p = FillWords(static_cast<uint8_t*>(buffer), length / 8, pattern);
  for (uint64_t i = 0; i < length % 8; i++) Opaque(p)[i] = static_cast<uint8_t>(pattern);
  return buffer;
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

void PoolFree(void* buffer) { (void)mBootServices->FreePool(buffer); }

void* MemZero(void* buffer, uint64_t length) { return Fill(buffer, length, 0); }

void* MemCopy(void* destination, const void* source, uint64_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  if (length == 0 || d == s) return destination;
  // Downward only when the destination starts inside the source area, above
  // its first byte: an upward copy would overwrite source bytes before they
  // are read. Compared as unsigned addresses.
  uintptr_t from = reinterpret_cast<uintptr_t>(s), to = reinterpret_cast<uintptr_t>(d);
  if (from < to && to - from < length) {
    CopyDown(d, s, length);
    return destination;
  }
  CopyWordsUp(d, s, length / 8);
  for (uint64_t i = 0; i < length % 8; i++) Opaque(d)[i] = s[i];
  return destination;
}

void* MemFill(void* buffer, uint64_t length, uint64_t value) {
  return Fill(buffer, length, 0x0101010101010101ULL * static_cast<uint8_t>(value));
}

}  // extern "C"
