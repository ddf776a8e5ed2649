// MemZero, MemCopy and MemFill against the C library's memset, memcpy and
// memmove, 16 bytes to 1 MiB, in two builds: the host build's (Mem/engine)
// and the firmware image's, compiled as the image compiles them
// (Mem/image, bench/CMakeLists.txt). Overlapping copies shift the area by 16
// bytes: "up" moves it to higher addresses (the destination starts inside
// the source), "down" to lower ones. Buffers are 64-byte aligned.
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

enum class Op { Zero, Fill, Copy, CopyUp, CopyDown };

enum class Side { Engine, Image, Libc };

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
  return side == Side::Engine  ? MemCopy(d, s, n)
         : side == Side::Image ? ImageMemCopy(d, s, n)
                               : std::memmove(d, s, n);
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
      case Op::Fill:
        Fill(side, a, length, 0x3C);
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

BENCHMARK_MAIN();
