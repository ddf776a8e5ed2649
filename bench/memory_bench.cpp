// MemZero, MemCopy and MemFill against the C library's memset, memcpy and
// memmove, 16 bytes to 1 MiB, in two builds: the host build's (Mem/engine)
// and the firmware image's, compiled as the image compiles them
// (Mem/image, bench/CMakeLists.txt). Overlapping copies shift the area by 16
// bytes: "up" moves it to higher addresses (the destination starts inside
// the source), "down" to lower ones. Buffers are 64-byte aligned; ZeroAt1,
// ZeroAt3, FillAt1 and FillAt3 start the destination 1 or 3 bytes past an
// alignment. Mem/loop8xN/CopyUp and Mem/loop16xN/CopyUp are plain backward
// loops of N 8-byte (general registers) or 16-byte (SSE) moves a step, the
// limits the two builds' registers allow for an upward overlap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

// The image build's primitives (renamed).
extern "C" {
void* ImageMemZero(void* buffer, uint64_t length);
void* ImageMemCopy(void* destination, const void* source, uint64_t length);
void* ImageMemFill(void* buffer, uint64_t length, uint64_t value);
// bench/memory_loops_image.cpp
void BackwardLoop8x4(uint8_t* d, const uint8_t* s, uint64_t length);
void BackwardLoop8x8(uint8_t* d, const uint8_t* s, uint64_t length);
}

namespace {

constexpr size_t kMaxLength = 1 << 20;
constexpr size_t kShift = 16;

struct Buffers {
  uint8_t* a;
  uint8_t* b;
  Buffers() {
    a = static_cast<uint8_t*>(std::aligned_alloc(64, kMaxLength + 64));
    b = static_cast<uint8_t*>(std::aligned_alloc(64, kMaxLength + 64));
    std::memset(a, 0x5A, kMaxLength + 64);
    std::memset(b, 0xA5, kMaxLength + 64);
  }
  ~Buffers() {
    std::free(a);
    std::free(b);
  }
};

enum class Op { Zero, ZeroAt1, ZeroAt3, Fill, FillAt1, FillAt3, Copy, CopyUp, CopyDown };

enum class Side { Engine, Image, Libc, Loop8x4, Loop8x8, Loop16x2, Loop16x4 };

// The plain backward loops of 16-byte moves, two or four a step (see
// bench/memory_loops_image.cpp for the 8-byte ones).
typedef uint64_t Block __attribute__((vector_size(16), aligned(1), may_alias));
inline uint8_t* Opaque(uint8_t* p) {
  __asm__ volatile("" : "+r"(p));
  return p;
}
void BackwardLoop16x2(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 32; i -= 32) {
    const Block* from = reinterpret_cast<const Block*>(s + i);
    Block b1 = from[-1], b0 = from[-2];
    Block* to = reinterpret_cast<Block*>(Opaque(d) + i);
    to[-1] = b1;
    to[-2] = b0;
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}
void BackwardLoop16x4(uint8_t* d, const uint8_t* s, uint64_t length) {
  uint64_t i = length;
  for (; i >= 64; i -= 64) {
    const Block* from = reinterpret_cast<const Block*>(s + i);
    Block b3 = from[-1], b2 = from[-2], b1 = from[-3], b0 = from[-4];
    Block* to = reinterpret_cast<Block*>(Opaque(d) + i);
    to[-1] = b3;
    to[-2] = b2;
    to[-3] = b1;
    to[-4] = b0;
  }
  while (i-- > 0) Opaque(d)[i] = s[i];
}

void* Zero(Side side, void* a, size_t n) {
  return side == Side::Engine  ? MemZero(a, n)
         : side == Side::Image ? ImageMemZero(a, n)
                               : std::memset(a, 0, n);
}
void* Fill(Side side, void* a, size_t n, int v) {
  return side == Side::Engine  ? MemFill(a, n, static_cast<uint64_t>(v))
         : side == Side::Image ? ImageMemFill(a, n, static_cast<uint64_t>(v))
                               : std::memset(a, v, n);
}
void* Copy(Side side, void* d, const void* s, size_t n) {
  return side == Side::Engine  ? MemCopy(d, s, n)
         : side == Side::Image ? ImageMemCopy(d, s, n)
                               : std::memcpy(d, s, n);
}
void* Move(Side side, void* d, const void* s, size_t n) {
  uint8_t* to = static_cast<uint8_t*>(d);
  const uint8_t* from = static_cast<const uint8_t*>(s);
  switch (side) {
    case Side::Engine:
      return MemCopy(d, s, n);
    case Side::Image:
      return ImageMemCopy(d, s, n);
    case Side::Libc:
      return std::memmove(d, s, n);
    case Side::Loop8x4:
      BackwardLoop8x4(to, from, n);
      break;
    case Side::Loop8x8:
      BackwardLoop8x8(to, from, n);
      break;
    case Side::Loop16x2:
      BackwardLoop16x2(to, from, n);
      break;
    case Side::Loop16x4:
      BackwardLoop16x4(to, from, n);
      break;
  }
  return d;
}

template <Op op, Side side>
void Run(benchmark::State& state) {
  static Buffers buffers;
  const size_t length = static_cast<size_t>(state.range(0));
  uint8_t* a = buffers.a;
  uint8_t* b = buffers.b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    switch (op) {
      case Op::Zero:
        Zero(side, a, length);
        break;
      case Op::ZeroAt1:
        Zero(side, a + 1, length);
        break;
      case Op::ZeroAt3:
        Zero(side, a + 3, length);
        break;
      case Op::Fill:
        Fill(side, a, length, 0x3C);
        break;
      case Op::FillAt1:
        Fill(side, a + 1, length, 0x3C);
        break;
      case Op::FillAt3:
        Fill(side, a + 3, length, 0x3C);
        break;
      case Op::Copy:
        Copy(side, a, b, length);
        break;
      case Op::CopyUp:
        Move(side, a + kShift, a, length);
        break;
      case Op::CopyDown:
        Move(side, a, a + kShift, length);
        break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (size_t length = 16; length <= kMaxLength; length *= 4) b->Arg(static_cast<int64_t>(length));
}

// The sizes the goals judge: from 4 KiB up.
void LargeSizes(benchmark::internal::Benchmark* b) {
  for (size_t length = 4096; length <= kMaxLength; length *= 4) b->Arg(static_cast<int64_t>(length));
}

}  // namespace

BENCHMARK(Run<Op::Zero, Side::Engine>)->Name("Mem/engine/Zero")->Apply(Sizes);
BENCHMARK(Run<Op::Zero, Side::Image>)->Name("Mem/image/Zero")->Apply(Sizes);
BENCHMARK(Run<Op::Zero, Side::Libc>)->Name("Mem/libc/Zero")->Apply(Sizes);
BENCHMARK(Run<Op::Copy, Side::Engine>)->Name("Mem/engine/Copy")->Apply(Sizes);
BENCHMARK(Run<Op::Copy, Side::Image>)->Name("Mem/image/Copy")->Apply(Sizes);
BENCHMARK(Run<Op::Copy, Side::Libc>)->Name("Mem/libc/Copy")->Apply(Sizes);
BENCHMARK(Run<Op::CopyUp, Side::Engine>)->Name("Mem/engine/CopyUp")->Apply(Sizes);
BENCHMARK(Run<Op::CopyUp, Side::Image>)->Name("Mem/image/CopyUp")->Apply(Sizes);
BENCHMARK(Run<Op::CopyUp, Side::Libc>)->Name("Mem/libc/CopyUp")->Apply(Sizes);
BENCHMARK(Run<Op::CopyDown, Side::Engine>)->Name("Mem/engine/CopyDown")->Apply(Sizes);
BENCHMARK(Run<Op::CopyDown, Side::Image>)->Name("Mem/image/CopyDown")->Apply(Sizes);
BENCHMARK(Run<Op::CopyDown, Side::Libc>)->Name("Mem/libc/CopyDown")->Apply(Sizes);
BENCHMARK(Run<Op::Fill, Side::Engine>)->Name("Mem/engine/Fill")->Apply(Sizes);
BENCHMARK(Run<Op::Fill, Side::Image>)->Name("Mem/image/Fill")->Apply(Sizes);
BENCHMARK(Run<Op::Fill, Side::Libc>)->Name("Mem/libc/Fill")->Apply(Sizes);
#define MISALIGNED(op, name)                                                         \
  BENCHMARK(Run<Op::op, Side::Engine>)->Name("Mem/engine/" name)->Apply(LargeSizes); \
  BENCHMARK(Run<Op::op, Side::Image>)->Name("Mem/image/" name)->Apply(LargeSizes);   \
  BENCHMARK(Run<Op::op, Side::Libc>)->Name("Mem/libc/" name)->Apply(LargeSizes)
MISALIGNED(ZeroAt1, "ZeroAt1");
MISALIGNED(ZeroAt3, "ZeroAt3");
MISALIGNED(FillAt1, "FillAt1");
MISALIGNED(FillAt3, "FillAt3");
BENCHMARK(Run<Op::CopyUp, Side::Loop8x4>)->Name("Mem/loop8x4/CopyUp")->Apply(LargeSizes);
BENCHMARK(Run<Op::CopyUp, Side::Loop8x8>)->Name("Mem/loop8x8/CopyUp")->Apply(LargeSizes);
BENCHMARK(Run<Op::CopyUp, Side::Loop16x2>)->Name("Mem/loop16x2/CopyUp")->Apply(LargeSizes);
BENCHMARK(Run<Op::CopyUp, Side::Loop16x4>)->Name("Mem/loop16x4/CopyUp")->Apply(LargeSizes);

BENCHMARK_MAIN();
