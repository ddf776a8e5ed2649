// FormatAscii against the C library's snprintf on one corpus: the driver's
// own debug messages with realistic arguments, then a mix of directives both
// understand. Each entry carries the format for each side, so that both
// write the same text: the engine's hexadecimal digits are upper-case (%X on
// the C side), its %a is the 8-bit string (%s on the C side), its %s a
// 16-bit one, and it writes CR LF for LF (the C format says \r\n). Every
// engine argument is one 8-byte slot. The outputs are compared before any
// timing starts; a mismatch ends the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/uefi.h"
#include "format/format.h"

namespace {

constexpr uint64_t kBufferSize = 512;  // as debug print formats

using EngineCall = uint64_t (*)(char* buffer);
using LibcCall = int (*)(char* buffer);

struct Message {
  const char* name;
  EngineCall engine;
  LibcCall libc;
};

constexpr uint64_t U(uint64_t v) { return v; }
struct WideText {
  CHAR16 chars[32];
};
constexpr WideText Widen(const char* text) {
  WideText wide{};
  for (size_t i = 0; text[i] != 0 && i + 1 < 32; i++) wide.chars[i] = static_cast<CHAR16>(text[i]);
  return wide;
}
constexpr WideText kWideName = Widen("PlatformSecurity");

#define MESSAGE(name, engineFormat, libcFormat, engineArgs, libcArgs)                            \
  Message {                                                                                      \
    name, [](char* b) { return FormatAsciiVariadic(b, kBufferSize, engineFormat, engineArgs); }, \
        [](char* b) { return std::snprintf(b, kBufferSize, libcFormat, libcArgs); }              \
  }
#define MESSAGE_PLAIN(name, engineFormat, libcFormat)                                \
  Message {                                                                          \
    name, [](char* b) { return FormatAsciiVariadic(b, kBufferSize, engineFormat); }, \
        [](char* b) { return std::snprintf(b, kBufferSize, libcFormat); }            \
  }
#define ARGS(...) __VA_ARGS__

const Message kCorpus[] = {
    // The driver's messages.
    MESSAGE("SendC2PCMD", "Kex.SendC2PCMD [0x%x] Buffer:0x%x\n", "Kex.SendC2PCMD [0x%X] Buffer:0x%X\r\n",
            ARGS(U(0x14), U(0x7FF1A000)), ARGS(0x14u, 0x7FF1A000u)),
    MESSAGE("BarInitAllocate", "KexBarInitEarlyV2 Allocate MMIO @0x%lx\n",
            "KexBarInitEarlyV2 Allocate MMIO @0x%lX\r\n", ARGS(U(0xE0000000)), ARGS(0xE0000000UL)),
    MESSAGE("MmioAllocated", "  Successfully Allocate MMIO at 0x%X0000 ~ 0x%XFFFF\n",
            "  Successfully Allocate MMIO at 0x%X0000 ~ 0x%XFFFF\r\n", ARGS(U(0xE000), U(0xE00F)),
            ARGS(0xE000u, 0xE00Fu)),
    MESSAGE("MboxStatus", "Mbox.Hdr.Sts:0x%x HSTIState:0x%x\n", "Mbox.Hdr.Sts:0x%X HSTIState:0x%X\r\n",
            ARGS(U(0), U(5)), ARGS(0u, 5u)),
    MESSAGE("DumpByte", "%02x ", "%02X ", ARGS(U(0x7)), ARGS(0x7u)),
    MESSAGE("NoSpace", "  No enough space, the biggest MMIO size is 0x%X0000\n",
            "  No enough space, the biggest MMIO size is 0x%X0000\r\n", ARGS(U(0x1F0)), ARGS(0x1F0u)),
    MESSAGE("MmioDisabled",
            "  ERROR: SORVE try to set MMIO for Socket %X Die %X, but seems MMIO allocation has been "
            "disabled for this DIE by PcdQelAllocateMmioBelow4GOnSocketN\n",
            "  ERROR: SORVE try to set MMIO for Socket %X Die %X, but seems MMIO allocation has been "
            "disabled for this DIE by PcdQelAllocateMmioBelow4GOnSocketN\r\n",
            ARGS(U(1), U(2)), ARGS(1u, 2u)),
    MESSAGE_PLAIN("CloseTable", "QelS3SaveCloseTableCallBack\n", "QelS3SaveCloseTableCallBack\r\n"),
    MESSAGE_PLAIN("DumpHeader", "\nBuffer dump after CMD finished:\n",
                  "\r\nBuffer dump after CMD finished:\r\n"),
    // Directives both sides support.
    MESSAGE("Decimal", "%d %u %d\n", "%d %u %d\r\n", ARGS(U(-42), U(4000000000u), U(1234567)),
            ARGS(-42, 4000000000u, 1234567)),
    MESSAGE("Decimal64", "%lu %ld %lx\n", "%lu %ld %lX\r\n",
            ARGS(U(18446744073709551615ull), U(-9223372036854775807ll), U(0xDEADBEEFCAFEF00Dull)),
            ARGS(18446744073709551615ul, -9223372036854775807l, 0xDEADBEEFCAFEF00Dul)),
    MESSAGE("HexWidths", "[%8x] [%-8x] [%08X] [%x]\n", "[%8X] [%-8X] [%08X] [%X]\r\n",
            ARGS(U(0xBEEF), U(0xBEEF), U(0x1F), U(0xFFFFFFFF)), ARGS(0xBEEFu, 0xBEEFu, 0x1Fu, 0xFFFFFFFFu)),
    MESSAGE("Flags", "%5d|%-5d|%05d|%.3d|%08.3d\n", "%5d|%-5d|%05d|%.3d|%8.3d\r\n",
            ARGS(U(42), U(42), U(-42), U(7), U(7)), ARGS(42, 42, -42, 7, 7)),
    MESSAGE("String8", "Image %a loaded at 0x%lx (%.4a)\n", "Image %s loaded at 0x%lX (%.4s)\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>("HstiDxe.efi")), U(0x7E5A1000),
                 U(reinterpret_cast<uintptr_t>("truncated"))),
            ARGS("HstiDxe.efi", 0x7E5A1000ul, "truncated")),
    MESSAGE("String8Padded", "[%-12a|%12a]\n", "[%-12s|%12s]\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>("left")), U(reinterpret_cast<uintptr_t>("right"))),
            ARGS("left", "right")),
    MESSAGE("String16", "Table %s: %d bytes\n", "Table %s: %d bytes\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>(kWideName.chars)), U(798)), ARGS("PlatformSecurity", 798)),
    MESSAGE("Chars", "%c%c%c=%c\n", "%c%c%c=%c\r\n", ARGS(U('H'), U('S'), U('T'), U('1')),
            ARGS('H', 'S', 'T', '1')),
};
constexpr size_t kCorpusSize = sizeof(kCorpus) / sizeof(kCorpus[0]);

bool CorpusAgrees() {
  bool agree = true;
  for (const Message& m : kCorpus) {
    char engine[kBufferSize];
    char libc[kBufferSize];
    const uint64_t engineLength = m.engine(engine);
    const int libcLength = m.libc(libc);
    if (libcLength < 0 || engineLength != static_cast<uint64_t>(libcLength) ||
        std::strcmp(engine, libc) != 0) {
      std::fprintf(stderr, "%s: the two sides differ\n  engine (%llu): \"%s\"\n  libc   (%d): \"%s\"\n",
                   m.name, static_cast<unsigned long long>(engineLength), engine, libcLength, libc);
      agree = false;
    }
  }
  return agree;
}

// chars: the characters one iteration writes, for characters per nanosecond.
void RunEngine(benchmark::State& state, const Message* first, size_t count) {
  char buffer[kBufferSize];
  uint64_t chars = 0;
  for (size_t i = 0; i < count; i++) chars += first[i].engine(buffer);
  for (auto _ : state) {
    for (size_t i = 0; i < count; i++) {
      benchmark::DoNotOptimize(first[i].engine(buffer));
      benchmark::ClobberMemory();
    }
  }
  state.counters["chars"] = static_cast<double>(chars);
}

void RunLibc(benchmark::State& state, const Message* first, size_t count) {
  char buffer[kBufferSize];
  uint64_t chars = 0;
  for (size_t i = 0; i < count; i++) chars += static_cast<uint64_t>(first[i].libc(buffer));
  for (auto _ : state) {
    for (size_t i = 0; i < count; i++) {
      benchmark::DoNotOptimize(first[i].libc(buffer));
      benchmark::ClobberMemory();
    }
  }
  state.counters["chars"] = static_cast<double>(chars);
}

}  // namespace

int main(int argc, char** argv) {
  if (!CorpusAgrees()) return 1;
  for (size_t i = 0; i < kCorpusSize; i++) {
    const Message* m = &kCorpus[i];
    benchmark::RegisterBenchmark((std::string("Format/engine/") + m->name).c_str(), RunEngine, m, size_t{1});
    benchmark::RegisterBenchmark((std::string("Format/snprintf/") + m->name).c_str(), RunLibc, m, size_t{1});
  }
  benchmark::RegisterBenchmark("Format/engine/corpus", RunEngine, kCorpus, kCorpusSize);
  benchmark::RegisterBenchmark("Format/snprintf/corpus", RunLibc, kCorpus, kCorpusSize);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
