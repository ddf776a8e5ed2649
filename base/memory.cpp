// Pool allocation through the boot services, and clearing, copying and
// filling of memory.
//
// A clear or a fill is one rep stosb over the whole length, and an upward
// copy one rep movsb: with fast strings the processor moves whole lines
// whatever the start's alignment, and the instructions use general
// registers only, which is all the firmware image may use. They run
// forward: the direction flag is clear on entry under both calling
// conventions the code is built for, and nothing here sets it, so it is
// clear on return too. A copy whose destination starts inside its source
// runs downward in 16-byte blocks, four a step, each step loaded whole
// before it is stored: a block is two 8-byte moves in the image, one 16-byte
// move where the build has vector registers (the host build). The byte
// loops carry an empty asm on their pointer so that the compiler cannot
// recognise them as memset/memmove idioms: the image's own memset and
// memcpy (base/crt.cpp) are built on these primitives, and such a call
// would recurse.
#include "base/memory.h"

#include "base/services.h"

namespace {

// Hides the pointer's value from the optimiser, afresh in every iteration
// (volatile: never hoisted out of the loop).
inline uint8_t* Opaque(uint8_t* p) {
  __asm__ volatile("" : "+r"(p));
  return p;
}

// Stores the low byte of pattern into length bytes from p upward: rep
// stosb, which processors with fast strings run at full speed whatever the
// start's alignment (rep stosq from an unaligned start does not).
inline void FillBytes(uint8_t* p, uint64_t length, uint64_t pattern) {
  __asm__ volatile("rep stosb" : "+D"(p), "+c"(length) : "a"(pattern) : "memory");
}

// Copies length bytes upward: rep movsb, the processor's fast string copy.
inline void CopyBytesUp(uint8_t* d, const uint8_t* s, uint64_t length) {
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(length) : : "memory");
}

// 16 bytes at any address, moved as one value.
typedef uint64_t Block __attribute__((vector_size(16), aligned(1), may_alias));

// Copies length bytes from the last one down to the first: four blocks a
// step from the top, then single blocks, then the bytes below them one at a
// time. Each step loads what it moves before it stores, so every source
// byte is read before the store that may overwrite it, for any destination
// above the source.
void CopyDown(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 4 * sizeof(Block); i -= 4 * sizeof(Block)) {
    const Block* from = reinterpret_cast<const Block*>(s + i);
    Block b3 = from[-1], b2 = from[-2], b1 = from[-3], b0 = from[-4];
    Block* to = reinterpret_cast<Block*>(Opaque(d) + i);
    to[-1] = b3;
    to[-2] = b2;
    to[-3] = b1;
    to[-4] = b0;
  }
  for (; i >= sizeof(Block); i -= sizeof(Block)) {
    Block b = *reinterpret_cast<const Block*>(s + i - sizeof(Block));
    *reinterpret_cast<Block*>(Opaque(d) + i - sizeof(Block)) = b;
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}

// The length bytes from p on, each set to the low byte of pattern.
void* Fill(void* buffer, uint64_t length, uint64_t pattern) {
  FillBytes(static_cast<uint8_t*>(buffer), length, pattern);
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
  CopyBytesUp(d, s, length);
  return destination;
}

void* MemFill(void* buffer, uint64_t length, uint64_t value) { return Fill(buffer, length, value); }

}  // extern "C"
