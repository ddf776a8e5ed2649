// MemZero, MemCopy and MemFill against the C library's memset, memcpy and
// memmove, 16 bytes to 1 MiB. Overlapping copies shift the area by 16 bytes:
// "up" moves it to higher addresses (the destination starts inside the
// source), "down" to lower ones. Buffers are 64-byte aligned.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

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

template <Op op, bool engine>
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
        engine ? MemZero(a, length) : std::memset(a, 0, length);
        break;
      case Op::Fill:
        engine ? MemFill(a, length, 0x3C) : std::memset(a, 0x3C, length);
        break;
      case Op::Copy:
        engine ? MemCopy(a, b, length) : std::memcpy(a, b, length);
        break;
      case Op::CopyUp:
        engine ? MemCopy(a + kShift, a, length) : std::memmove(a + kShift, a, length);
        break;
      case Op::CopyDown:
        engine ? MemCopy(a, a + kShift, length) : std::memmove(a, a + kShift, length);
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

BENCHMARK(Run<Op::Zero, true>)->Name("Mem/engine/Zero")->Apply(Sizes);
BENCHMARK(Run<Op::Zero, false>)->Name("Mem/libc/Zero")->Apply(Sizes);
BENCHMARK(Run<Op::Copy, true>)->Name("Mem/engine/Copy")->Apply(Sizes);
BENCHMARK(Run<Op::Copy, false>)->Name("Mem/libc/Copy")->Apply(Sizes);
BENCHMARK(Run<Op::CopyUp, true>)->Name("Mem/engine/CopyUp")->Apply(Sizes);
BENCHMARK(Run<Op::CopyUp, false>)->Name("Mem/libc/CopyUp")->Apply(Sizes);
BENCHMARK(Run<Op::CopyDown, true>)->Name("Mem/engine/CopyDown")->Apply(Sizes);
BENCHMARK(Run<Op::CopyDown, false>)->Name("Mem/libc/CopyDown")->Apply(Sizes);
BENCHMARK(Run<Op::Fill, true>)->Name("Mem/engine/Fill")->Apply(Sizes);
BENCHMARK(Run<Op::Fill, false>)->Name("Mem/libc/Fill")->Apply(Sizes);

BENCHMARK_MAIN();
