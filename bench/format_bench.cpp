// FormatAscii against the C library's snprintf on one corpus: the driver's
// own debug messages with realistic arguments, then a mix of directives both
// understand. Each entry carries the format for each side, so that both
// write the same text: the engine's hexadecimal digits are upper-case (%X on
// the C side), its %a is the 8-bit string (%s on the C side), its %s a
// 16-bit one, and it writes CR LF for LF (the C format says \r\n). Every
// engine argument is one 8-byte slot. The engine runs in three builds: the
// host build's (engine), the print image's, compiled with the image's flags
// for this machine (image, bench/CMakeLists.txt), and the same with -O2
// (imageO2). The outputs of all four sides are compared before any timing
// starts; a mismatch ends the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/uefi.h"
#include "format/format.h"

// The engine as the print image builds it, and as it would with its folder
// at -O2 (renamed).
extern "C" uint64_t ImageFormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...);
extern "C" uint64_t ImageO2FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...);

namespace {

constexpr uint64_t kBufferSize = 512;  // as debug print formats

using EngineCall = uint64_t (*)(char* buffer);
using LibcCall = int (*)(char* buffer);

struct Message {
  const char* name;
  EngineCall engine;
  EngineCall image;
  EngineCall imageO2;
  LibcCall libc;
  // Plain text only: the finished text, for the floor of a plain line.
  const char* text;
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

#define MESSAGE(name, engineFormat, libcFormat, engineArgs, libcArgs)                                 \
  Message {                                                                                           \
    name, [](char* b) { return FormatAsciiVariadic(b, kBufferSize, engineFormat, engineArgs); },      \
        [](char* b) { return ImageFormatAsciiVariadic(b, kBufferSize, engineFormat, engineArgs); },   \
        [](char* b) { return ImageO2FormatAsciiVariadic(b, kBufferSize, engineFormat, engineArgs); }, \
        [](char* b) { return std::snprintf(b, kBufferSize, libcFormat, libcArgs); }, nullptr          \
  }
#define MESSAGE_PLAIN(name, engineFormat, libcFormat)                                     \
  Message {                                                                               \
    name, [](char* b) { return FormatAsciiVariadic(b, kBufferSize, engineFormat); },      \
        [](char* b) { return ImageFormatAsciiVariadic(b, kBufferSize, engineFormat); },   \
        [](char* b) { return ImageO2FormatAsciiVariadic(b, kBufferSize, engineFormat); }, \
        [](char* b) { return std::snprintf(b, kBufferSize, libcFormat); }, libcFormat     \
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

// Eleven lines of the kind firmware logs all the time, none of them the
// driver's own: a few numbers, an address, a short name, one line break;
// one of them plain text.
const Message kLines[] = {
    MESSAGE("MemoryMap", "Memory map: %d entries, %d KiB free\n", "Memory map: %d entries, %d KiB free\r\n",
            ARGS(U(37), U(1843200)), ARGS(37, 1843200)),
    MESSAGE("Descriptor", "  [%02d] 0x%016lx-0x%016lx attr 0x%lx\n",
            "  [%02d] 0x%016lX-0x%016lX attr 0x%lX\r\n", ARGS(U(7), U(0x100000), U(0x7E5A0FFF), U(0xF)),
            ARGS(7, 0x100000ul, 0x7E5A0FFFul, 0xFul)),
    MESSAGE("PciDevice", "PCI %02x:%02x.%x vendor %04x device %04x\n",
            "PCI %02X:%02X.%X vendor %04X device %04X\r\n", ARGS(U(0), U(0x1F), U(3), U(0x8086), U(0x2930)),
            ARGS(0u, 0x1Fu, 3u, 0x8086u, 0x2930u)),
    MESSAGE("ImageLoaded", "Image %a loaded at 0x%lx size 0x%x\n", "Image %s loaded at 0x%lX size 0x%X\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>("HstiDxe.efi")), U(0x7E5A1000), U(0x2000)),
            ARGS("HstiDxe.efi", 0x7E5A1000ul, 0x2000u)),
    MESSAGE("Variable", "Variable %s: %d bytes\n", "Variable %s: %d bytes\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>(kWideName.chars)), U(66)), ARGS("PlatformSecurity", 66)),
    MESSAGE_PLAIN("ReadyToBoot", "Ready to boot: signalling the event group\n",
                  "Ready to boot: signalling the event group\r\n"),
    MESSAGE("Timer", "Timer: tick %lu, elapsed %lu us\n", "Timer: tick %lu, elapsed %lu us\r\n",
            ARGS(U(1234567), U(98765)), ARGS(1234567ul, 98765ul)),
    MESSAGE("ConsoleMode", "Console mode %d: %d x %d\n", "Console mode %d: %d x %d\r\n",
            ARGS(U(2), U(100), U(31)), ARGS(2, 100, 31)),
    MESSAGE("BootOption", "Boot%04x: %a\n", "Boot%04X: %s\r\n",
            ARGS(U(3), U(reinterpret_cast<uintptr_t>("UEFI Shell"))), ARGS(3u, "UEFI Shell")),
    MESSAGE("Processor", "Processor %d: APIC ID 0x%x, microcode 0x%08x\n",
            "Processor %d: APIC ID 0x%X, microcode 0x%08X\r\n", ARGS(U(1), U(2), U(0xA0011D1)),
            ARGS(1, 2u, 0xA0011D1u)),
    MESSAGE("Passed", "Security check of %a passed\n", "Security check of %s passed\r\n",
            ARGS(U(reinterpret_cast<uintptr_t>("HstiDxe.efi"))), ARGS("HstiDxe.efi")),
};
constexpr size_t kLinesSize = sizeof(kLines) / sizeof(kLines[0]);

bool Agrees(const Message* messages, size_t count) {
  bool agree = true;
  for (const Message* m = messages; m != messages + count; m++) {
    char engine[kBufferSize];
    char image[kBufferSize];
    char libc[kBufferSize];
    const uint64_t engineLength = m->engine(engine);
    char imageO2[kBufferSize];
    const uint64_t imageLength = m->image(image);
    const uint64_t imageO2Length = m->imageO2(imageO2);
    const int libcLength = m->libc(libc);
    if (libcLength < 0 || engineLength != static_cast<uint64_t>(libcLength) || imageLength != engineLength ||
        imageO2Length != engineLength || std::strcmp(engine, libc) != 0 || std::strcmp(image, libc) != 0 ||
        std::strcmp(imageO2, libc) != 0) {
      std::fprintf(
          stderr,
          "%s: the sides differ\n  engine (%llu): \"%s\"\n  image  (%llu): \"%s\"\n  libc   (%d): \"%s\"\n",
          m->name, static_cast<unsigned long long>(engineLength), engine,
          static_cast<unsigned long long>(imageLength), image, libcLength, libc);
      agree = false;
    }
  }
  return agree;
}

// chars: the characters one iteration writes, for characters per nanosecond.
template <EngineCall Message::*kCall>
void RunEngine(benchmark::State& state, const Message* first, size_t count) {
  char buffer[kBufferSize];
  uint64_t chars = 0;
  for (size_t i = 0; i < count; i++) chars += (first[i].*kCall)(buffer);
  for (auto _ : state) {
    for (size_t i = 0; i < count; i++) {
      benchmark::DoNotOptimize((first[i].*kCall)(buffer));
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

// The floor of a plain line: its finished text counted and copied with the
// C library's strlen and memcpy, through a pointer the compiler cannot see
// through.
void RunFloor(benchmark::State& state, const Message* m) {
  char buffer[kBufferSize];
  const char* text = m->text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    size_t length = std::strlen(text);
    std::memcpy(buffer, text, length + 1);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
}

void Register(const char* set, const Message* messages, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const Message* m = &messages[i];
    benchmark::RegisterBenchmark((std::string(set) + "/engine/" + m->name).c_str(),
                                 RunEngine<&Message::engine>, m, size_t{1});
    benchmark::RegisterBenchmark((std::string(set) + "/image/" + m->name).c_str(), RunEngine<&Message::image>,
                                 m, size_t{1});
    benchmark::RegisterBenchmark((std::string(set) + "/imageO2/" + m->name).c_str(),
                                 RunEngine<&Message::imageO2>, m, size_t{1});
    benchmark::RegisterBenchmark((std::string(set) + "/snprintf/" + m->name).c_str(), RunLibc, m, size_t{1});
    if (m->text != nullptr)
      benchmark::RegisterBenchmark((std::string(set) + "/floor/" + m->name).c_str(), RunFloor, m);
  }
}

}  // namespace

// Format/...: the corpus above, one message a benchmark and all of it in
// one; Line/...: the eleven lines. Each as engine, image, imageO2 and
// snprintf, and the plain lines also as floor.
int main(int argc, char** argv) {
  if (!Agrees(kCorpus, kCorpusSize) || !Agrees(kLines, kLinesSize)) return 1;
  Register("Format", kCorpus, kCorpusSize);
  benchmark::RegisterBenchmark("Format/engine/corpus", RunEngine<&Message::engine>, kCorpus, kCorpusSize);
  benchmark::RegisterBenchmark("Format/image/corpus", RunEngine<&Message::image>, kCorpus, kCorpusSize);
  benchmark::RegisterBenchmark("Format/imageO2/corpus", RunEngine<&Message::imageO2>, kCorpus, kCorpusSize);
  benchmark::RegisterBenchmark("Format/snprintf/corpus", RunLibc, kCorpus, kCorpusSize);
  Register("Line", kLines, kLinesSize);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
