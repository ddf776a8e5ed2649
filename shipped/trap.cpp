// The fault handler and its decoder.
#include "shipped/trap.h"

#include <asm/prctl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hw/processor.h"
#include "shipped/link_map.h"

namespace shipped {
namespace {

struct TrapImage {
  uint64_t base, size, pause, exBegin, exEnd;
  // The perf events of the image's breakpoints (the pause first, when set)
  // and the CPUID sites they serve on the breakpoint path.
  int breakpoints[kBreakpointSlots];
  int breakpointCount;
  uint64_t cpuidSites[kBreakpointSlots];
  int cpuidCount;
};

constexpr size_t kMaxImages = 2;
TrapImage gImages[kMaxImages];
size_t gImageCount = 0;
bool gReserved = false;
bool gHandlers = false;
CpuidPath gPath = CpuidPath::Auto;

// Instruction counting by single steps: each trap follows one instruction,
// the one that began where the previous trap stopped.
bool gCounting = false;
uint64_t gCountLow = 0, gCountHigh = 0, gLastRip = 0, gInside = 0, gTotal = 0;

void Counted(uint64_t rip) {
  gTotal++;
  if (gLastRip >= gCountLow && gLastRip < gCountHigh) gInside++;
  gLastRip = rip;
}

constexpr size_t kAltStackSize = 256 * 1024;
constexpr uint32_t kDebuggerLeaf = 0xBACCD00B;

// Machine register numbers (ModRM order) to the saved registers.
constexpr int kGpr[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                          REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

const TrapImage* ImageAt(uint64_t rip) {
  for (size_t i = 0; i < gImageCount; i++) {
    if (rip >= gImages[i].base && rip - gImages[i].base < gImages[i].size) return &gImages[i];
  }
  return nullptr;
}

// --- Async-signal-safe stop text ---------------------------------------------

struct Text {
  char buf[512];
  size_t n = 0;
  void Put(const char* s) {
    while (*s != 0 && n < sizeof buf) buf[n++] = *s++;
  }
  void Hex(uint64_t v, int digits = 0) {
    char d[17];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while ((v != 0 || k < digits) && k < 16);
    Put("0x");
    while (k > 0 && n < sizeof buf) buf[n++] = d[--k];
  }
};

[[noreturn]] void Stop(const char* what, const TrapImage* image, uint64_t rip, uint64_t address,
                       bool withAddress) {
  Text t;
  t.Put("shipped image stopped: ");
  t.Put(what);
  t.Put(" at ");
  t.Hex(rip);
  if (image != nullptr) {
    t.Put(" (image+");
    t.Hex(rip - image->base);
    t.Put(")");
    t.Put(", bytes");
    const uint64_t end = image->base + image->size;
    for (uint64_t p = rip; p < rip + 8 && p < end; p++) {
      t.Put(" ");
      const uint8_t b = *reinterpret_cast<const uint8_t*>(p);
      const char hex[3] = {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15], 0};
      t.Put(hex);
    }
  }
  if (withAddress) {
    t.Put(", address ");
    t.Hex(address);
  }
  t.Put("\n");
  ssize_t ignored = write(2, t.buf, t.n);
  (void)ignored;
  _exit(kTrapStopExit);
}

// --- Decoding ----------------------------------------------------------------

struct Insn {
  const uint8_t* p;
  const uint8_t* end;
  bool opsize = false;
  uint8_t rex = 0;
  bool ok = true;
  uint8_t Next() {
    if (p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
};

// The general registers of the interrupted code, copied out of the saved
// context and back in once the instruction is served.
struct Regs {
  uint64_t r[16];
  explicit Regs(const ucontext_t* uc) {
    for (unsigned i = 0; i < 16; i++) r[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[kGpr[i]]);
  }
  void Store(ucontext_t* uc) const {
    for (unsigned i = 0; i < 16; i++) uc->uc_mcontext.gregs[kGpr[i]] = static_cast<greg_t>(r[i]);
  }
};

uint64_t& Reg(Regs* regs, unsigned n) { return regs->r[n & 15]; }

// Writes `width` bytes of a register operand as the instruction would: an
// 8-bit register without REX numbered 4 to 7 is AH, CH, DH or BH; 32-bit
// results clear the upper half; 8- and 16-bit ones keep the rest.
void SetOperand(Regs* uc, unsigned reg, unsigned width, bool rex, uint64_t v) {
  if (width == 1 && !rex && reg >= 4 && reg < 8) {
    uint64_t& r = Reg(uc, reg - 4);
    r = (r & ~0xFF00ULL) | (v & 0xFF) << 8;
    return;
  }
  uint64_t& r = Reg(uc, reg);
  if (width == 1) r = (r & ~0xFFULL) | (v & 0xFF);
  if (width == 2) r = (r & ~0xFFFFULL) | (v & 0xFFFF);
  if (width == 4) r = v & 0xFFFFFFFF;
  if (width == 8) r = v;
}

uint64_t GetOperand(Regs* uc, unsigned reg, unsigned width, bool rex) {
  if (width == 1 && !rex && reg >= 4 && reg < 8) return Reg(uc, reg - 4) >> 8 & 0xFF;
  const uint64_t r = Reg(uc, reg);
  return width == 8 ? r : r & ((1ULL << (8 * width)) - 1);
}

// A ModRM memory operand's effective address; false for a register operand
// or an encoding left out (address-size prefix).
bool EffectiveAddress(Regs* uc, Insn& in, uint8_t modrm, uint64_t* ea) {
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return false;
  uint64_t address = 0;
  bool ripRelative = false;
  if (rm == 4) {
    const uint8_t sib = in.Next();
    const unsigned scale = sib >> 6;
    const unsigned index = ((sib >> 3) & 7) | ((in.rex & 2) << 2);
    const unsigned base = (sib & 7) | ((in.rex & 1) << 3);
    if (index != 4) address += Reg(uc, index) << scale;
    if ((base & 7) == 5 && mod == 0) {
      address += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(
          in.Next() | in.Next() << 8 | in.Next() << 16 | static_cast<uint32_t>(in.Next()) << 24)));
    } else {
      address += Reg(uc, base);
    }
  } else if (rm == 5 && mod == 0) {
    ripRelative = true;
  } else {
    address = Reg(uc, rm | ((in.rex & 1) << 3));
  }
  if (mod == 1) address += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in.Next())));
  if (mod == 2 || ripRelative) {
    const uint32_t d = in.Next() | in.Next() << 8 | in.Next() << 16 | static_cast<uint32_t>(in.Next()) << 24;
    address += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(d)));
  }
  if (ripRelative) address += reinterpret_cast<uint64_t>(in.p);
  *ea = address;
  return in.ok;
}

uint64_t MmioRead(uint64_t a, unsigned w) {
  switch (w) {
    case 1:
      return CpuMmioRead8(a);
    case 2:
      return CpuMmioRead16(a);
    case 4:
      return CpuMmioRead32(a);
    default:
      return CpuMmioRead64(a);
  }
}

void MmioWrite(uint64_t a, unsigned w, uint64_t v) {
  switch (w) {
    case 1:
      CpuMmioWrite8(a, static_cast<uint8_t>(v));
      break;
    case 2:
      CpuMmioWrite16(a, static_cast<uint16_t>(v));
      break;
    case 4:
      CpuMmioWrite32(a, static_cast<uint32_t>(v));
      break;
    default:
      CpuMmioWrite64(a, v);
      break;
  }
}

uint64_t PortRead(uint16_t port, unsigned w) {
  if (w == 1) return CpuIoRead8(port);
  if (w == 2) return CpuIoRead16(port);
  return CpuIoRead32(port);
}

// Serves the instruction at rip; false when it is not one the image may use.
bool Serve(ucontext_t* context, const TrapImage& image, uint64_t rip) {
  Regs regs(context);
  Regs* uc = &regs;
  Insn in{reinterpret_cast<const uint8_t*>(rip), reinterpret_cast<const uint8_t*>(image.base + image.size)};
  uint8_t op = in.Next();
  if (op == 0x66) {
    in.opsize = true;
    op = in.Next();
  }
  if ((op & 0xF0) == 0x40) {
    in.rex = op;
    op = in.Next();
  }
  if (!in.ok) return false;
  const bool rexW = (in.rex & 8) != 0;
  const unsigned wide = in.opsize ? 2 : 4;
  uint64_t& rax = Reg(uc, 0);
  uint64_t& rdx = Reg(uc, 2);
  switch (op) {
    case 0xE4:
    case 0xE5:
    case 0xEC:
    case 0xED: {  // IN AL/AX/EAX, imm8 or DX
      const unsigned w = (op & 1) ? wide : 1;
      const uint16_t port = op < 0xEC ? in.Next() : static_cast<uint16_t>(rdx);
      if (!in.ok) return false;
      SetOperand(uc, 0, w, false, PortRead(port, w));
      break;
    }
    case 0xE6:
    case 0xE7:
    case 0xEE:
    case 0xEF: {  // OUT imm8 or DX, AL/AX/EAX
      const unsigned w = (op & 1) ? wide : 1;
      const uint16_t port = op < 0xEE ? in.Next() : static_cast<uint16_t>(rdx);
      if (!in.ok) return false;
      if (w == 4 && rip >= image.exBegin && rip < image.exEnd) {
        CpuIoWrite32Ex(static_cast<uint32_t>(rdx), static_cast<uint32_t>(rax),
                       static_cast<uint32_t>(Reg(uc, 3)));
      } else if (w == 1) {
        CpuIoWrite8(port, static_cast<uint8_t>(rax));
      } else if (w == 2) {
        CpuIoWrite16(port, static_cast<uint16_t>(rax));
      } else {
        CpuIoWrite32(port, static_cast<uint32_t>(rax));
      }
      break;
    }
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B: {  // MOV between a register and memory
      const unsigned w = (op & 1) ? (rexW ? 8 : wide) : 1;
      const uint8_t modrm = in.Next();
      const unsigned reg = ((modrm >> 3) & 7) | ((in.rex & 4) << 1);
      uint64_t ea = 0;
      if (!EffectiveAddress(uc, in, modrm, &ea)) return false;
      if (ea < kPhysicalLow || ea >= kPhysicalHigh || w > kPhysicalHigh - ea)
        Stop("access outside the physical window", &image, rip, ea, true);
      if (op & 2) {
        SetOperand(uc, reg, w, in.rex != 0, MmioRead(ea, w));
      } else {
        MmioWrite(ea, w, GetOperand(uc, reg, w, in.rex != 0));
      }
      break;
    }
    case 0x0F: {
      const uint8_t op2 = in.Next();
      if (!in.ok) return false;
      switch (op2) {
        case 0x30:  // WRMSR
          CpuMsrWrite(static_cast<uint32_t>(Reg(uc, 1)), (rdx & 0xFFFFFFFF) << 32 | (rax & 0xFFFFFFFF));
          break;
        case 0x31:    // RDTSC
        case 0x32: {  // RDMSR
          const uint64_t v = op2 == 0x31 ? CpuTscRead() : CpuMsrRead(static_cast<uint32_t>(Reg(uc, 1)));
          rax = v & 0xFFFFFFFF;
          rdx = v >> 32;
          break;
        }
        case 0xA2: {  // CPUID: only the debugger's release request
          if (static_cast<uint32_t>(rax) != kDebuggerLeaf || static_cast<uint32_t>(Reg(uc, 3)) != 2)
            return false;
          const uint16_t si = CpuDebuggerQuery();
          uint64_t& rsi = Reg(uc, 6);
          rsi = (rsi & ~0xFFFFULL) | si;
          rax = 0;
          Reg(uc, 3) = 0;
          Reg(uc, 1) = 0;
          rdx = 0;
          break;
        }
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23: {  // MOV to or from CRn / DRn; ModRM names a register
          const uint8_t modrm = in.Next();
          if (!in.ok) return false;
          const unsigned n = ((modrm >> 3) & 7) | ((in.rex & 4) << 1);
          uint64_t& gpr = Reg(uc, (modrm & 7) | ((in.rex & 1) << 3));
          if (op2 == 0x20 && n == 4) {
            gpr = CpuCr4Read();
          } else if (op2 == 0x22 && n == 4) {
            CpuCr4Write(gpr);
          } else if (op2 == 0x21 && n == 2) {
            gpr = CpuDr2Read();
          } else if (op2 == 0x21 && n == 3) {
            gpr = CpuDr3Read();
          } else if (op2 == 0x21 && n == 7) {
            gpr = CpuDr7Read();
          } else if (op2 == 0x23 && n == 2) {
            CpuDr2Write(gpr);
          } else if (op2 == 0x23 && n == 7) {
            CpuDr7Write(gpr);
          } else {
            return false;
          }
          break;
        }
        default:
          return false;
      }
      break;
    }
    default:
      return false;
  }
  regs.Store(context);
  context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(in.p));
  return true;
}

// CPUID and RDTSC(P) outside the image (the C library's clock, say) run as
// they would without faulting: switched back on for the one instruction.
bool PassThrough(ucontext_t* context, uint64_t rip) {
  Regs regs(context);
  Regs* uc = &regs;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(rip);
  uint64_t& rax = Reg(uc, 0);
  uint64_t& rdx = Reg(uc, 2);
  if (p[0] == 0x0F && p[1] == 0x31) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE);
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV);
    rax = lo;
    rdx = hi;
    regs.Store(context);
    context->uc_mcontext.gregs[REG_RIP] += 2;
    return true;
  }
  if (p[0] == 0x0F && p[1] == 0x01 && p[2] == 0xF9) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE);
    uint32_t lo, hi, aux;
    __asm__ volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV);
    rax = lo;
    rdx = hi;
    Reg(uc, 1) = aux;
    regs.Store(context);
    context->uc_mcontext.gregs[REG_RIP] += 3;
    return true;
  }
  if (gPath == CpuidPath::Fault && p[0] == 0x0F && p[1] == 0xA2) {
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    uint32_t a = static_cast<uint32_t>(rax), b, c = static_cast<uint32_t>(Reg(uc, 1)), d;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
    rax = a;
    Reg(uc, 3) = b;
    Reg(uc, 1) = c;
    rdx = d;
    regs.Store(context);
    context->uc_mcontext.gregs[REG_RIP] += 2;
    return true;
  }
  return false;
}

void Unhandled(int sig) {
  // Not the image's: the fault happens again with the default action.
  signal(sig, SIG_DFL);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (sig == SIGTRAP && info->si_code == TRAP_TRACE && gCounting) {
    Counted(rip);
    return;
  }
  const TrapImage* image = ImageAt(rip);
  // A served instruction completes without a trap of its own.
  if (gCounting) {
    gLastRip = rip;
    Counted(rip);
  }
  if (image == nullptr) {
    if (sig == SIGSEGV && PassThrough(uc, rip)) {
      if (gCounting) gLastRip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
      return;
    }
    Unhandled(sig);
    return;
  }
  if (sig == SIGTRAP) {
    // A breakpoint stops before its instruction runs: serve it and step past.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(rip);
    if (rip == image->pause && p[0] == 0xF3 && p[1] == 0x90) {
      CpuPause();
      uc->uc_mcontext.gregs[REG_RIP] += 2;
      if (gCounting) gLastRip = rip + 2;
      return;
    }
    bool site = false;
    for (int i = 0; i < image->cpuidCount; i++) site = site || image->cpuidSites[i] == rip;
    if (!site || p[0] != 0x0F || p[1] != 0xA2) Stop("unexpected trap", image, rip, 0, false);
    if (!Serve(uc, *image, rip)) Stop("CPUID the harness does not serve", image, rip, 0, false);
    if (gCounting) gLastRip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    return;
  }
  if (sig == SIGSEGV && Serve(uc, *image, rip)) {
    if (gCounting) gLastRip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    return;
  }
  if (sig == SIGSEGV && info->si_code == SEGV_MAPERR)
    Stop("fault the harness does not serve", image, rip, reinterpret_cast<uint64_t>(info->si_addr), true);
  Stop(sig == SIGSEGV ? "privileged instruction the harness does not serve" : "fault in the image", image,
       rip, 0, false);
}

}  // namespace

bool ReadSeamSymbols(const std::string& mapPath, uint64_t imageBase, SeamSymbols* symbols,
                     std::string* error) {
  std::vector<LinkMapSymbol> read;
  if (!ReadLinkMap(mapPath, imageBase, &read, error)) return false;
  std::vector<std::pair<uint64_t, std::string>> publics;
  for (LinkMapSymbol& s : read) publics.emplace_back(s.rva, std::move(s.name));
  std::sort(publics.begin(), publics.end());
  for (size_t i = 0; i < publics.size(); i++) {
    const uint64_t next = i + 1 < publics.size() ? publics[i + 1].first : publics[i].first + 16;
    if (publics[i].second == "CpuPause") symbols->pauseRva = static_cast<uint32_t>(publics[i].first);
    if (publics[i].second == "CpuIoWrite32Ex") {
      symbols->write32ExRva = static_cast<uint32_t>(publics[i].first);
      symbols->write32ExEnd = static_cast<uint32_t>(next);
    }
    if (publics[i].second == "CpuDebuggerQuery") {
      symbols->debuggerQueryRva = static_cast<uint32_t>(publics[i].first);
      symbols->debuggerQueryEnd = static_cast<uint32_t>(next);
    }
  }
  return true;
}

static bool InstallHandlers(std::string* error) {
  if (gHandlers) return true;
  stack_t alt{};
  alt.ss_sp = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  alt.ss_size = kAltStackSize;
  if (alt.ss_sp == MAP_FAILED || sigaltstack(&alt, nullptr) != 0) {
    *error = "cannot set up the signal stack";
    return false;
  }
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &sa, nullptr);
  gHandlers = true;
  return true;
}

const char* CpuidPathName(CpuidPath path) {
  switch (path) {
    case CpuidPath::Fault:
      return "faulting";
    case CpuidPath::Breakpoint:
      return "breakpoints";
    default:
      return "auto";
  }
}

CpuidPath TrapsCpuidPath() { return gPath; }

static void ReleaseWindow() {
  if (!gReserved) return;
  munmap(reinterpret_cast<void*>(kPhysicalLow), kPhysicalHigh - kPhysicalLow);
  gReserved = false;
}

bool TrapsInstall(CpuidPath path, std::string* error) {
  if (gReserved && (path == gPath || (path == CpuidPath::Auto && gPath != CpuidPath::Auto))) return true;
  if (gImageCount != 0) {
    *error = "the CPUID path cannot change while an image is registered";
    return false;
  }
  if (!gReserved) {
    void* want = reinterpret_cast<void*>(kPhysicalLow);
    void* got = mmap(want, kPhysicalHigh - kPhysicalLow, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
      if (got != MAP_FAILED) munmap(got, kPhysicalHigh - kPhysicalLow);
      *error = "the physical window 0x100000-0xFFFFFFFF is not free in this process (a sanitizer's shadow?)";
      return false;
    }
    gReserved = true;
  }
  gPath = CpuidPath::Auto;
  // Each later failure gives the window back: a process that cannot serve
  // an image leaves nothing behind that would make the next attempt fail
  // for another reason.
  if (!InstallHandlers(error)) {
    ReleaseWindow();
    return false;
  }
  if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV) != 0) {
    *error = "this kernel cannot make RDTSC fault (PR_SET_TSC refused)";
    ReleaseWindow();
    return false;
  }
  const bool faulting = path != CpuidPath::Breakpoint && syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) == 0;
  if (path == CpuidPath::Fault && !faulting) {
    *error = "this processor cannot make CPUID fault (no cpuid_fault: ARCH_SET_CPUID refused)";
    prctl(PR_SET_TSC, PR_TSC_ENABLE);
    ReleaseWindow();
    return false;
  }
  // On the breakpoint path CPUID runs natively everywhere but at the sites.
  if (!faulting) syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
  gPath = faulting ? CpuidPath::Fault : CpuidPath::Breakpoint;
  return true;
}

static int BreakpointsInUse() {
  int used = 0;
  for (size_t i = 0; i < gImageCount; i++) used += gImages[i].breakpointCount;
  return used;
}

static void CloseBreakpoints(TrapImage* image) {
  for (int i = 0; i < image->breakpointCount; i++) close(image->breakpoints[i]);
  image->breakpointCount = 0;
}

// An execute breakpoint on `address` for this thread that raises SIGTRAP.
static int OpenBreakpoint(uint64_t address) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof attr;
  attr.bp_type = HW_BREAKPOINT_X;
  attr.bp_addr = address;
  attr.bp_len = sizeof(long);
  attr.sample_period = 1;
  attr.sigtrap = 1;
  attr.remove_on_exec = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

bool TrapsAddImage(uint64_t base, uint64_t size, uint64_t pause, uint64_t write32ExBegin,
                   uint64_t write32ExEnd, const std::vector<uint64_t>& cpuidSites, std::string* error) {
  if (!gReserved) {
    *error = "the fault handler is not installed";
    return false;
  }
  if (gImageCount >= kMaxImages) {
    *error = "more images than the handler serves";
    return false;
  }
  TrapImage image{base, size, pause, write32ExBegin, write32ExEnd, {}, 0, {}, 0};
  std::vector<uint64_t> wanted;
  if (pause != 0) wanted.push_back(pause);
  if (gPath == CpuidPath::Breakpoint) wanted.insert(wanted.end(), cpuidSites.begin(), cpuidSites.end());
  const int free = kBreakpointSlots - BreakpointsInUse();
  if (static_cast<int>(wanted.size()) > free) {
    *error = "the image needs " + std::to_string(wanted.size()) + " hardware breakpoints (" +
             (pause != 0 ? "1 pause, " : "") + std::to_string(wanted.size() - (pause != 0 ? 1 : 0)) +
             " CPUID) but " + std::to_string(free) + " of " + std::to_string(kBreakpointSlots) +
             " are free: not run";
    return false;
  }
  for (uint64_t address : wanted) {
    const int fd = OpenBreakpoint(address);
    if (fd < 0) {
      const int why = errno;
      CloseBreakpoints(&image);
      char at[32];
      std::snprintf(at, sizeof at, "%#llx", static_cast<unsigned long long>(address));
      *error = std::string("cannot set a hardware breakpoint at ") + at +
               " (perf_event_open: " + std::strerror(why) + ")";
      return false;
    }
    image.breakpoints[image.breakpointCount++] = fd;
    if (address != pause) image.cpuidSites[image.cpuidCount++] = address;
  }
  gImages[gImageCount++] = image;
  return true;
}

bool TrapsCountBegin(uint64_t low, uint64_t high, std::string* error) {
  if (!InstallHandlers(error)) return false;
  gCountLow = low;
  gCountHigh = high;
  gInside = gTotal = gLastRip = 0;
  gCounting = true;
  __asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" : : : "memory", "cc");
  return true;
}

void TrapsCountEnd(uint64_t* inside, uint64_t* total) {
  __asm__ volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" : : : "memory", "cc");
  gCounting = false;
  *inside = gInside;
  *total = gTotal;
}

void TrapsRemoveImage(uint64_t base) {
  size_t out = 0;
  for (size_t i = 0; i < gImageCount; i++) {
    if (gImages[i].base == base) {
      CloseBreakpoints(&gImages[i]);
    } else {
      gImages[out++] = gImages[i];
    }
  }
  gImageCount = out;
}

void TrapsClearImages() {
  for (size_t i = 0; i < gImageCount; i++) CloseBreakpoints(&gImages[i]);
  gImageCount = 0;
}

}  // namespace shipped
