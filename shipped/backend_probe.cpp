// The backend probe: each processor-seam function of the image, once.
#include "shipped/backend_probe.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "emu/devices/uart.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "hw/processor.h"
#include "shipped/link_map.h"

namespace shipped {
namespace {

// The image's functions take their arguments in RCX, RDX and R8 and return
// in RAX, as UEFI defines for x64; unused registers are ignored there.
using ImageFn = uint64_t __attribute__((ms_abi)) (*)(uint64_t, uint64_t, uint64_t);
using HostFn = uint64_t (*)(uint64_t, uint64_t, uint64_t);

// One row of the probe. The name is looked up in the link map, and a, b and c go unchanged to
// whichever build runs, so the two reports can be compared line by line.
struct Call {
  const char* name;
  // Must match the width of the function's return type, since the result is cut to this many bytes
  // before it is printed.
  unsigned resultBytes;  // 0: returns nothing
  uint64_t a, b, c;
  // A lambda without captures, so it converts to a plain function pointer. It narrows the 64-bit
  // arguments to the parameter types and returns 0 where the function returns nothing.
  HostFn host;
};

// Port reads from a UART at 0x3F8 (its line status shows both transmitter
// bits); the host bridge's index register written and read back, the
// other widths at a range nothing is attached to (all ones); a harmless MSR
// written and read back; the debug and control registers as the debugger
// sink leaves them.
constexpr uint16_t kUart = 0x3F8;
constexpr uint64_t kHostBridge = 0xF0000000;
constexpr uint64_t kNoDevice = 0xFED40000;
// The order of rows matters: a read row may depend on what an earlier write row left.
// CpuMmioWrite32 stores 0xA55AC33C at kHostBridge + 0xB8, for example, and the 32-bit and 64-bit
// reads of that address come later. A name may appear twice, as CpuMsrRead does.
const Call kCalls[] = {
    {"CpuIoWrite32", 0, 0xCF8, 0x80000000, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuIoWrite32(static_cast<uint16_t>(a), static_cast<uint32_t>(b));
       return 0;
     }},
    {"CpuIoRead32", 4, kUart + 4, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuIoRead32(static_cast<uint16_t>(a)); }},
    {"CpuIoRead16", 2, kUart + 5, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuIoRead16(static_cast<uint16_t>(a)); }},
    {"CpuIoRead8", 1, kUart + 5, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuIoRead8(static_cast<uint16_t>(a)); }},
    {"CpuIoWrite8", 0, kUart, 0x5A, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuIoWrite8(static_cast<uint16_t>(a), static_cast<uint8_t>(b));
       return 0;
     }},
    {"CpuIoWrite16", 0, 0xE0, 0xBEEF, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuIoWrite16(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
       return 0;
     }},
    {"CpuIoWrite32Ex", 0, 0xC0BF99CC, 0x11223344, 0x55667788,
     [](uint64_t a, uint64_t b, uint64_t c) -> uint64_t {
       // The first argument keeps its full 32 bits here, whereas the other port writes cut theirs
       // to 16.
       CpuIoWrite32Ex(static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c));
       return 0;
     }},
    {"CpuMmioWrite8", 0, kNoDevice + 1, 0xA5, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuMmioWrite8(a, static_cast<uint8_t>(b));
       return 0;
     }},
    {"CpuMmioWrite16", 0, kNoDevice + 2, 0xA55A, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuMmioWrite16(a, static_cast<uint16_t>(b));
       return 0;
     }},
    {"CpuMmioWrite32", 0, kHostBridge + 0xB8, 0xA55AC33C, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuMmioWrite32(a, static_cast<uint32_t>(b));
       return 0;
     }},
    {"CpuMmioWrite64", 0, kNoDevice + 8, 0x0123456789ABCDEF, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       CpuMmioWrite64(a, b);
       return 0;
     }},
    {"CpuMmioRead8", 1, kNoDevice + 1, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMmioRead8(a); }},
    {"CpuMmioRead16", 2, kNoDevice + 2, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMmioRead16(a); }},
    {"CpuMmioRead32", 4, kHostBridge + 0xB8, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMmioRead32(a); }},
    {"CpuMmioRead64", 8, kHostBridge + 0xB8, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMmioRead64(a); }},
    {"CpuMsrRead", 8, 0x1B, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMsrRead(static_cast<uint32_t>(a)); }},
    {"CpuMsrWrite", 0, 0x174, 0x8877665544332211, 0,
     [](uint64_t a, uint64_t b, uint64_t) -> uint64_t {
       // The bytes of the value all differ, so a lost or swapped half would show when the next row
       // reads the register back.
       CpuMsrWrite(static_cast<uint32_t>(a), b);
       return 0;
     }},
    {"CpuMsrRead", 8, 0x174, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t { return CpuMsrRead(static_cast<uint32_t>(a)); }},
    {"CpuDr2Write", 0, 0x99CC, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t {
       CpuDr2Write(a);
       return 0;
     }},
    {"CpuDr2Read", 8, 0, 0, 0, [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuDr2Read(); }},
    {"CpuDr3Read", 8, 0, 0, 0, [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuDr3Read(); }},
    {"CpuDr7Write", 0, 0x2000420, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t {
       CpuDr7Write(a);
       return 0;
     }},
    {"CpuDr7Read", 8, 0, 0, 0, [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuDr7Read(); }},
    {"CpuCr4Write", 0, 0x668, 0, 0,
     [](uint64_t a, uint64_t, uint64_t) -> uint64_t {
       CpuCr4Write(a);
       return 0;
     }},
    {"CpuCr4Read", 8, 0, 0, 0, [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuCr4Read(); }},
    {"CpuDebuggerQuery", 2, 0, 0, 0,
     [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuDebuggerQuery(); }},
    {"CpuTscRead", 8, 0, 0, 0, [](uint64_t, uint64_t, uint64_t) -> uint64_t { return CpuTscRead(); }},
    {"CpuPause", 0, 0, 0, 0,
     [](uint64_t, uint64_t, uint64_t) -> uint64_t {
       CpuPause();
       return 0;
     }},
};

}  // namespace

bool BackendProbe(const std::string& mapPath, uint64_t imageBase, uint64_t loaded, std::string* report,
                  std::string* error) {
  std::vector<LinkMapSymbol> publics;
  if (!ReadLinkMap(mapPath, imageBase, &publics, error)) return false;
  std::map<std::string, uint64_t> symbols;
  for (const LinkMapSymbol& s : publics) symbols[s.name] = s.rva;
  static EmuUart uart;
  if (!UartAttachIo(&uart, kUart)) {
    *error = "cannot attach the probe's UART";
    return false;
  }
  char line[256];
  for (const Call& call : kCalls) {
    const auto found = symbols.find(call.name);
    if (found == symbols.end()) {
      std::snprintf(line, sizeof line, "%s: not in the image\n", call.name);
      *report += line;
      continue;
    }
    const size_t from = MachineLogCount();
    uint64_t result = loaded != 0 ? reinterpret_cast<ImageFn>(loaded + found->second)(call.a, call.b, call.c)
                                  : call.host(call.a, call.b, call.c);
    if (call.resultBytes != 0 && call.resultBytes < 8) result &= (1ULL << (8 * call.resultBytes)) - 1;
    std::snprintf(line, sizeof line, "%s(0x%" PRIX64 ", 0x%" PRIX64 ", 0x%" PRIX64 ")", call.name, call.a,
                  call.b, call.c);
    *report += line;
    if (call.resultBytes != 0) {
      std::snprintf(line, sizeof line, " = 0x%" PRIX64, result);
      *report += line;
    }
    *report += "\n";
    for (size_t i = from; i < MachineLogCount(); i++) {
      const Access* a = MachineLogAt(i);
      std::snprintf(line, sizeof line, "  %s extra 0x%" PRIX32 "\n", emu::DescribeAccess(*a).c_str(),
                    a->extra);
      *report += line;
    }
  }
  return true;
}

}  // namespace shipped
