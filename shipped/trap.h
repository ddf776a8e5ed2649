// Serving the production image's privileged instructions and physical
// memory accesses from the emulated machine, while the image runs natively.
//
// IN/OUT, RDMSR/WRMSR and MOV to and from debug and control registers raise
// #GP in user mode; RDTSC is made to fault for this thread (PR_SET_TSC);
// CPUID too where the processor can make it fault (ARCH_SET_CPUID), and
// otherwise a hardware execute breakpoint on each CPUID of the image's code
// raises SIGTRAP there (see CpuidPath); the low 4 GiB, where the physical windows of
// the emulated platform lie (PCI configuration space, the co-processor,
// memory-mapped UARTs), are reserved without access, so a load or store there
// faults. The SIGSEGV handler decodes the instruction at the faulting
// address, makes the same seam call the host build makes (so the machine
// records the same access), writes the result into the saved registers and
// steps past the instruction. PAUSE does not fault: a hardware breakpoint on
// the image's pause instruction raises SIGTRAP there instead.
//
// The handler only decodes and calls the machine's seam functions, which are
// freestanding and allocate nothing. It runs with SA_NODEFER on its own
// stack, so the machine's budget handler may jump out of it to the run's
// return point and leave the signal mask as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shipped {

// Where the image's seam functions are, from its link map (rva 0 = absent):
// a 32-bit OUT inside CpuIoWrite32Ex is the OUT with EBX, and CpuPause's
// first byte is where the breakpoint goes.
struct SeamSymbols {
  uint32_t pauseRva = 0;
  uint32_t write32ExRva = 0;
  uint32_t write32ExEnd = 0;
  uint32_t debuggerQueryRva = 0;
  uint32_t debuggerQueryEnd = 0;
};

// Reads CpuPause, CpuIoWrite32Ex and CpuDebuggerQuery from an lld-link map
// of an image whose preferred base is `imageBase`.
bool ReadSeamSymbols(const std::string& mapPath, uint64_t imageBase, SeamSymbols* symbols,
                     std::string* error);

// How the image's CPUID instructions reach the handler: by CPUID faulting
// (every CPUID of the thread faults; those outside the images are passed
// through), or by a hardware execute breakpoint on each CPUID site of an
// image (the processor has no CPUID faulting; a thread has four
// breakpoints, shared with the PAUSE breakpoints). Auto takes faulting
// where the processor has it.
enum class CpuidPath { Auto, Fault, Breakpoint };
const char* CpuidPathName(CpuidPath path);

// Hardware breakpoints a thread has.
inline constexpr int kBreakpointSlots = 4;

// Reserves the physical window, installs the handlers, makes RDTSC fault in
// this thread and chooses the CPUID path. Fails, with the reservation given
// back, when something is already mapped in the window (a sanitizer's
// shadow memory, for one) or the path asked for cannot be had. Called again
// with another path, it switches (no image may be registered then).
bool TrapsInstall(CpuidPath path, std::string* error);
// The path chosen by the last successful TrapsInstall (Auto: none yet).
CpuidPath TrapsCpuidPath();

// Serves faults at code inside [base, base + size). pause is an absolute
// address of a PAUSE instruction (0: none); cpuidSites the absolute
// addresses of the image's CPUID instructions, breakpointed on the
// breakpoint path. At most two images; an image whose breakpoints do not fit
// in the free slots is refused whole, with nothing set.
bool TrapsAddImage(uint64_t base, uint64_t size, uint64_t pause, uint64_t write32ExBegin,
                   uint64_t write32ExEnd, const std::vector<uint64_t>& cpuidSites, std::string* error);

// Counts the instructions this thread executes from now on, by single
// steps (the trap flag): all of them, and those that start in [low, high).
// Served instructions count as executed. A jump out of the fault handler
// (the budget running out) ends the stepping early.
bool TrapsCountBegin(uint64_t low, uint64_t high, std::string* error);
void TrapsCountEnd(uint64_t* inside, uint64_t* total);

// Forgets the image at `base`, or every image (before their mappings go).
void TrapsRemoveImage(uint64_t base);
void TrapsClearImages();

// Exit status of a run the handler stopped (an instruction it does not
// serve, a wild access); the reason is on stderr.
inline constexpr int kTrapStopExit = 4;

// The physical window served as device memory.
inline constexpr uint64_t kPhysicalLow = 0x100000;
inline constexpr uint64_t kPhysicalHigh = 0x100000000;

}  // namespace shipped
