// The plain backward copy loops in 8-byte moves that the overlapping copy of
// the firmware image is measured against: the fastest such loop is what
// general registers allow. Compiled with general registers only
// (bench/CMakeLists.txt). Each step loads all its words before it stores
// any, from the top down, so a destination above the source comes out right.
#include <cstdint>
#include <cstring>

namespace {

inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Keeps the compiler from turning a loop into a call of memmove.
inline uint8_t* Opaque(uint8_t* p) {
  __asm__ volatile("" : "+r"(p));
  return p;
}

}  // namespace

extern "C" void BackwardLoop8x4(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 32; i -= 32) {
    uint64_t w3 = Load(s + i - 8), w2 = Load(s + i - 16), w1 = Load(s + i - 24), w0 = Load(s + i - 32);
    uint8_t* to = Opaque(d) + i;
    Store(to - 8, w3);
    Store(to - 16, w2);
    Store(to - 24, w1);
    Store(to - 32, w0);
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}

extern "C" void BackwardLoop8x8(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 64; i -= 64) {
    uint64_t w7 = Load(s + i - 8), w6 = Load(s + i - 16), w5 = Load(s + i - 24), w4 = Load(s + i - 32);
    uint64_t w3 = Load(s + i - 40), w2 = Load(s + i - 48), w1 = Load(s + i - 56), w0 = Load(s + i - 64);
    uint8_t* to = Opaque(d) + i;
    Store(to - 8, w7);
    Store(to - 16, w6);
    Store(to - 24, w5);
    Store(to - 32, w4);
    Store(to - 40, w3);
    Store(to - 48, w2);
    Store(to - 56, w1);
    Store(to - 64, w0);
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}
