// Running one scenario with one build, and its report.
#include "shipped/diff.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "shipped/backend_probe.h"
#include "shipped/shipped_image.h"

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Switches to the stack whose top is `top`, calls fn(arg) there and comes
// back to the caller's stack.
extern "C" void ShippedRunOnStack(void* top, void (*fn)(void*), void* arg);
__asm__(
    ".text\n"
    ".globl ShippedRunOnStack\n"
    ".type ShippedRunOnStack,@function\n"
    "ShippedRunOnStack:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  movq %rdi, %rsp\n"
    "  movq %rdx, %rdi\n"
    "  callq *%rsi\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbp\n"
    "  retq\n"
    ".size ShippedRunOnStack, .-ShippedRunOnStack\n");

namespace shipped {
namespace {

// As UEFI and this platform define them.
constexpr const EFI_GUID& kAipGuid = standard::kAdapterInformationProtocolGuid<EFI_GUID>;
constexpr const EFI_GUID& kHstiTypeGuid = standard::kHstiInformationTypeGuid<EFI_GUID>;
constexpr const EFI_GUID& kReadyToBootGuid = standard::kReadyToBootEventGroupGuid<EFI_GUID>;
constexpr const EFI_GUID& kHeapListGuid = standard::kHeapListProtocolGuid<EFI_GUID>;

// This platform's PCD tokens: the shared S3 record and the communication
// buffer.
constexpr uint64_t kPcdS3Record = 296;
constexpr uint64_t kPcdS3CommBuffer = 297;

constexpr uint32_t kDebuggerHeaderHandle = 0xA019;

constexpr size_t kStackSize = 1 << 20;
constexpr uint64_t kPaint = 0x5AC3E1F00F1E3CA5ULL;

struct Report {
  std::string text;
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    text += buf;
    text += '\n';
  }
};

void Bytes(Report& r, const char* what, const uint8_t* p, size_t n) {
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", p[i]);
    hex += b;
    if (i % 32 == 31 || i + 1 == n) {
      r.Line("  %s %s", what, hex.c_str());
      hex.clear();
    }
  }
}

// What a debugger on the channel port takes: at each 32-bit OUT to 0x99CC
// it reads EBX bytes at EAX. For text on the stack (direct channel writes)
// the bytes are taken at the OUT, since the message buffer is gone after
// the call; a flush of the debugger header's data is compared through the
// header itself.
constexpr uint16_t kChannelPort = 0x99CC;
constexpr size_t kChannelWrites = 512;
constexpr size_t kChannelBytes = 1 << 16;
struct ChannelWrite {
  uint32_t eax, ebx;
  uint32_t from, taken;  // the bytes taken, in channelBytes
};

// What the channel hook (ChannelWritten) reads and writes. The hook may run
// inside the fault handler, so this is plain static data that it never
// allocates; the phases of a run set the stack bounds before the entry runs
// and read the channel writes after.
struct HookState {
  // The stacks the entry may run on: the builds lay their frames out
  // differently, so an address on the stack (the mailbox's command buffer)
  // is compared as "a stack address", and what the device read there is
  // compared as bytes.
  uint64_t stackLow, stackHigh, paintedLow, paintedHigh;
  ChannelWrite channel[kChannelWrites];
  size_t channelCount, channelMissed, channelUsed;
  uint8_t channelBytes[kChannelBytes];
};
HookState gHook;

bool OnStack(uint64_t v) {
  return (v >= gHook.stackLow && v < gHook.stackHigh) || (v >= gHook.paintedLow && v < gHook.paintedHigh);
}

// Whether the low 32 bits `v` are those of an address in [low, high).
bool Low32In(uint32_t v, uint64_t low, uint64_t high, uint64_t* full) {
  for (const uint64_t base : {low, high - 1}) {
    const uint64_t candidate = (base & ~0xFFFFFFFFULL) | v;
    if (low < high && candidate >= low && candidate < high) {
      *full = candidate;
      return true;
    }
  }
  return false;
}

// A 32-bit OUT with EAX/EBX hands over only the low 32 bits of an address:
// text on the stack, or data in a pool block. Both lie where each build put
// them, so the value is compared as where it points: "a stack address" or a
// pool block by its serial and the offset into it.
std::string Low32Address(uint32_t v, emu::Firmware& fw) {
  uint64_t full = 0;
  if (Low32In(v, gHook.stackLow, gHook.stackHigh, &full) ||
      Low32In(v, gHook.paintedLow, gHook.paintedHigh, &full))
    return " (low 32 bits of a stack address)";
  for (const emu::PoolBlock& b : fw.LivePoolSince(0)) {
    const uint64_t at = reinterpret_cast<uint64_t>(b.address);
    if (Low32In(v, at, at + b.size, &full)) {
      char text[96];
      std::snprintf(text, sizeof text, " (low 32 bits of pool block #%" PRIu64 " + %" PRIu64 ")", b.serial,
                    full - at);
      return text;
    }
  }
  return "";
}

void ChannelWritten(void*, uint64_t, unsigned width, uint64_t value) {
  const size_t last = MachineLogCount();
  const Access* a = last == 0 ? nullptr : MachineLogAt(last - 1);
  if (width != 4 || a == nullptr || a->kind != AccessKind::PortWriteEx || a->value != value) return;
  if (gHook.channelCount == kChannelWrites) {
    gHook.channelMissed++;
    return;
  }
  ChannelWrite& w = gHook.channel[gHook.channelCount++];
  w = {static_cast<uint32_t>(value), a->extra, static_cast<uint32_t>(gHook.channelUsed), 0};
  uint64_t full = 0;
  for (const auto& [low, high] :
       {std::pair{gHook.stackLow, gHook.stackHigh}, std::pair{gHook.paintedLow, gHook.paintedHigh}}) {
    if (w.taken != 0 || !Low32In(w.eax, low, high, &full)) continue;
    uint64_t n = high - full < w.ebx ? high - full : w.ebx;
    if (n > kChannelBytes - gHook.channelUsed) n = kChannelBytes - gHook.channelUsed;
    std::memcpy(gHook.channelBytes + gHook.channelUsed, reinterpret_cast<const void*>(full), n);
    gHook.channelUsed += n;
    w.taken = static_cast<uint32_t>(n);
  }
}

std::vector<std::string> AddressDigits(const std::vector<uint8_t>& text, emu::Firmware& fw);

void Channel(Report& r, size_t from, emu::Firmware& fw) {
  for (size_t i = from; i < gHook.channelCount; i++) {
    const ChannelWrite& w = gHook.channel[i];
    r.Line("debugger channel write of %" PRIu32 " bytes, %" PRIu32 " taken from the stack", w.ebx, w.taken);
    if (w.taken == 0) continue;
    std::vector<uint8_t> text(gHook.channelBytes + w.from, gHook.channelBytes + w.from + w.taken);
    const std::vector<std::string> marks = AddressDigits(text, fw);
    for (size_t k = 0; k < marks.size(); k++) {
      if (marks[k].empty()) continue;
      r.Line("  byte %zu%s", k, marks[k].c_str());
      text[k] = 0;
    }
    Bytes(r, "took", text.data(), text.size());
  }
  if (gHook.channelMissed != 0) r.Line("channel writes not kept: %zu", gHook.channelMissed);
}

int HexDigit(uint64_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Debug text may show an address ("Buffer:0x...", its low 32 bits or all
// of it, without leading zeros). Where
// it is one of the stack or of a pool block, the digits are where each
// build put that memory: in `text` (bytes, in the order a sink sent them)
// the positions of such digits are marked, with what they pointed at.
std::vector<std::string> AddressDigits(const std::vector<uint8_t>& text, emu::Firmware& fw) {
  std::vector<std::string> marks(text.size());
  for (size_t i = 0; i + 2 < text.size(); i++) {
    if (text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X')) continue;
    size_t n = 0;
    uint64_t value = 0;
    while (i + 2 + n < text.size() && n < 17 && HexDigit(text[i + 2 + n]) >= 0)
      value = (value << 4) | static_cast<uint64_t>(HexDigit(text[i + 2 + n++]));
    std::string note;
    // Without leading zeros: 4 to 8 digits for the low 32 bits, more for a
    // whole address.
    if (n >= 4 && n <= 8) note = Low32Address(static_cast<uint32_t>(value), fw);
    if (n > 8 && n <= 16) {
      note = OnStack(value) ? " (a stack address)" : "";
      for (const emu::PoolBlock& b : fw.LivePoolSince(0)) {
        const uint64_t at = reinterpret_cast<uint64_t>(b.address);
        if (note.empty() && value >= at && value < at + b.size)
          note = " (pool block #" + std::to_string(b.serial) + " + " + std::to_string(value - at) + ")";
      }
    }
    if (note.empty()) continue;
    for (size_t k = 0; k < n; k++) marks[i + 2 + k] = " (a digit of an address in the text" + note + ")";
  }
  return marks;
}

void Accesses(Report& r, size_t from, emu::Firmware& fw) {
  const size_t to = MachineLogCount();
  r.Line("accesses: %zu", to - from);
  // The text each port was sent byte by byte, for the addresses in it.
  std::vector<std::string> digitNotes(to - from);
  for (const uint64_t port : {0x80u, 0x3F8u}) {
    std::vector<uint8_t> text;
    std::vector<size_t> at;
    for (size_t i = from; i < to; i++) {
      const Access* a = MachineLogAt(i);
      if (a->kind != AccessKind::PortWrite || a->width != 1 || a->address != port) continue;
      text.push_back(static_cast<uint8_t>(a->value));
      at.push_back(i - from);
    }
    const std::vector<std::string> marks = AddressDigits(text, fw);
    for (size_t k = 0; k < marks.size(); k++)
      if (!marks[k].empty()) digitNotes[at[k]] = marks[k];
  }
  for (size_t i = from; i < to; i++) {
    Access a = *MachineLogAt(i);
    std::string note = OnStack(a.value) ? " (a stack address)" : digitNotes[i - from];
    if (a.kind == AccessKind::PortWriteEx && note.empty())
      note = Low32Address(static_cast<uint32_t>(a.value), fw);
    if (!note.empty()) a.value = 0;
    r.Line("  %s%s extra 0x%" PRIX32, emu::DescribeAccess(a).c_str(), note.c_str(), a.extra);
  }
  uint8_t sent[512];
  const size_t n = EmuCoprocPeekSentBuffer(sent, sizeof sent);
  Bytes(r, "co-processor received", sent, n < sizeof sent ? n : sizeof sent);
  if (MachineLogDropped() != 0) r.Line("  dropped %" PRIu64, MachineLogDropped());
}

void Calls(Report& r, emu::Firmware& fw) {
  std::string line = "calls:";
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++) {
    char b[64];
    std::snprintf(b, sizeof b, " %s=%" PRIu64, emu::ServiceName(static_cast<emu::Service>(s)),
                  fw.CallCount(static_cast<emu::Service>(s)));
    line += b;
  }
  r.Line("%s", line.c_str());
}

void Pool(Report& r, emu::Firmware& fw, uint64_t mark) {
  const std::vector<emu::PoolBlock> left = fw.LivePoolSince(mark);
  r.Line("pool left: %zu blocks", left.size());
  for (const emu::PoolBlock& b : left)
    r.Line("  #%" PRIu64 " %" PRIu64 " bytes type %u", b.serial, b.size, static_cast<unsigned>(b.type));
  r.Line("bad frees: %" PRIu64, fw.BadFreeCount());
}

// Every Adapter Information instance through its own operations.
void Tables(Report& r, emu::Firmware& fw) {
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  size_t index = 0;
  for (EFI_HANDLE handle : fw.HandlesWith(kAipGuid)) {
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(fw.Interface(handle, kAipGuid));
    EFI_GUID* types = nullptr;
    UINTN count = 0;
    const EFI_STATUS typesStatus = aip->GetSupportedTypes(aip, &types, &count);
    r.Line("adapter information %zu: GetSupportedTypes 0x%" PRIx64 ", %" PRIu64 " types", index++,
           typesStatus, static_cast<uint64_t>(count));
    if (!standard::IsError(typesStatus)) {
      Bytes(r, "type", reinterpret_cast<const uint8_t*>(types), count * sizeof(EFI_GUID));
      bs->FreePool(types);
    }
    void* block = nullptr;
    UINTN size = 0;
    const EFI_STATUS infoStatus = aip->GetInformation(aip, &kHstiTypeGuid, &block, &size);
    r.Line("  GetInformation 0x%" PRIx64 ", %" PRIu64 " bytes", infoStatus, static_cast<uint64_t>(size));
    if (!standard::IsError(infoStatus)) {
      Bytes(r, "table", static_cast<const uint8_t*>(block), size);
      r.Line("  SetInformation 0x%" PRIx64, aip->SetInformation(aip, &kHstiTypeGuid, block, size));
      bs->FreePool(block);
    }
  }
  for (EFI_HANDLE handle : fw.HandlesWith(kHeapListGuid)) {
    struct Link {
      Link* forward;
      Link* back;
    };
    struct List {
      uint64_t revision;
      Link head;
    };
    auto* list = static_cast<List*>(fw.Interface(handle, kHeapListGuid));
    r.Line("heap list revision %" PRIu64, list->revision);
    size_t n = 0;
    for (const Link* link = list->head.forward; link != &list->head && link != nullptr && n < 1024;
         link = link->forward, n++) {
      // The heap header follows the links, the data the header.
      const auto* header = reinterpret_cast<const uint8_t*>(link + 1);
      Bytes(r, "buffer", header, 16);
      // A debugger's header: what the debugger sink collected there.
      uint32_t handle = 0, size = 0;
      std::memcpy(&handle, header + 4, 4);
      std::memcpy(&size, header + 8, 4);
      if (handle == kDebuggerHeaderHandle) {
        std::vector<uint8_t> data(header + 16, header + 16 + (size < 0x10000 ? size : 0x10000));
        const std::vector<std::string> marks = AddressDigits(data, fw);
        for (size_t k = 0; k < marks.size(); k++) {
          if (marks[k].empty()) continue;
          r.Line("  data byte %zu%s", k, marks[k].c_str());
          data[k] = 0;
        }
        Bytes(r, "data", data.data(), data.size());
      }
    }
  }
}

struct ChildRun {
  const Build build;
  const Scenario& scenario;
  const ShippedFiles& files;
  Mode mode;
  EntryFigures result;
  Report report;
};

// The executable segment of the loaded object holding `symbol`.
bool CodeRange(void* symbol, uint64_t* low, uint64_t* high) {
  Dl_info info;
  if (symbol == nullptr || dladdr(symbol, &info) == 0) return false;
  struct Search {
    uint64_t base, low, high;
  } search{reinterpret_cast<uint64_t>(info.dli_fbase), 0, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < object->dlpi_phnum; i++) {
          const ElfW(Phdr)& ph = object->dlpi_phdr[i];
          const uint64_t start = object->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && s->base >= object->dlpi_addr &&
              start >= s->base && s->low == 0 && object->dlpi_addr == s->base) {
            s->low = start;
            s->high = start + ph.p_memsz;
          }
        }
        return 0;
      },
      &search);
  *low = search.low;
  *high = search.high;
  return search.low != 0;
}

EFI_STATUS EFIAPI ReturnAtOnce(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(5);
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

using Entry = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE*);

// The bounds of the thread's own stack, for OnStack.
void NoteThreadStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  gHook.stackLow = reinterpret_cast<uint64_t>(low);
  gHook.stackHigh = gHook.stackLow + size;
  pthread_attr_destroy(&attr);
}

hsti_tools::Scenario ParsedScenario(const Scenario& scenario) {
  hsti_tools::Scenario run;
  std::string error;
  if (!ParseScenario(scenario, &run, &error)) Fatal(error);
  return run;
}

// What the phases of one child run share: the scenario on a fresh
// platform, the images of the run and how far the report has got.
struct Run {
  explicit Run(ChildRun& child)
      : c(child), scenario(ParsedScenario(child.scenario)), fw(platform.firmware()), r(child.report) {}
  ChildRun& c;
  hsti_tools::Scenario scenario;
  emu::Platform platform;
  emu::Firmware& fw;
  Report& r;
  // The shipped build's images; the host build's loaded copies of the
  // driver library (the first only when counting or for another variant).
  std::unique_ptr<ShippedImage> first, second;
  std::unique_ptr<emu::DriverImage> hostFirst, hostSecond;
  // The first entry and the driver code it runs.
  Entry* entryPoint = DriverEntryPoint;
  uint64_t codeLow = 0, codeHigh = 0;
  size_t channelFrom = 0;  // channel writes reported so far
};

// Before every phase: the scenario on the platform, the debugger channel's
// port, and for the shipped build the fault handler and the loaded image.
void Prepare(Run& run) {
  hsti_tools::ApplyScenario(run.scenario, run.platform);
  static const MachineDevice channel = {true, kChannelPort, 1, nullptr, nullptr, ChannelWritten};
  if (!MachineAttach(&channel)) Fatal("cannot attach the debugger channel's port");
  if (run.c.build != Build::Shipped) return;
  std::string error;
  if (!TrapsInstall(run.c.files.cpuid, &error)) Fatal(error);
  run.c.result.cpuidPath = TrapsCpuidPath();
  run.first = std::make_unique<ShippedImage>();
  if (!run.first->Load(run.c.files.image, run.c.files.map, &error)) Fatal(error);
}

// The entry point of the first image and the range of the driver's code.
// Counting needs the driver's code apart from the firmware's: the host
// build then runs as a loaded copy of the driver library.
void ChooseFirstEntry(Run& run) {
  if (run.first) {
    run.entryPoint = reinterpret_cast<Entry*>(run.first->image().entry());
    run.codeLow = reinterpret_cast<uint64_t>(run.first->image().base());
    run.codeHigh = run.codeLow + run.first->image().size();
  } else if (run.c.mode == Mode::Count || run.c.files.hostVariant != "default") {
    run.hostFirst = std::make_unique<emu::DriverImage>(run.c.files.hostVariant);
    run.entryPoint = run.hostFirst->Fn<Entry>("DriverEntryPoint");
    if (!CodeRange(reinterpret_cast<void*>(run.entryPoint), &run.codeLow, &run.codeHigh))
      Fatal("cannot find the driver library's code");
  }
}

// An entry's result and what it did, into the report.
void ReportEntry(Run& run, const char* what, const hsti_tools::EntryRun& e, uint64_t mark) {
  if (e.returned) {
    run.r.Line("%s returned 0x%" PRIx64, what, e.status);
  } else {
    run.r.Line("%s did not return within %" PRIu64 " accesses", what, run.scenario.budget);
  }
  Accesses(run.r, e.logFrom, run.fw);
  Channel(run.r, run.channelFrom, run.fw);
  run.channelFrom = gHook.channelCount;
  Calls(run.r, run.fw);
  Pool(run.r, run.fw, mark);
}

// The first image's entry under the scenario's budget, started as the
// dispatcher starts an image; `around` runs the start: a measuring mode's
// wrapper, or Plain.
template <class Around>
hsti_tools::EntryRun RunFirst(Run& run, Entry* fn, const Around& around) {
  return hsti_tools::RunEntry(run.scenario, run.platform, [&] {
    return around([&] { return run.fw.StartImage(fn, run.platform.imageHandle()); });
  });
}

// The comparing mode's start: nothing around it.
struct Plain {
  template <class Start>
  EFI_STATUS operator()(const Start& start) const {
    return start();
  }
};

// The counting mode's wrapper: every instruction of the driver's code
// between the start and the end of the entry, by single steps.
struct Counted {
  Run& run;
  template <class Start>
  EFI_STATUS operator()(const Start& start) const {
    std::string error;
    if (!TrapsCountBegin(run.codeLow, run.codeHigh, &error)) Fatal(error);
    const EFI_STATUS status = start();
    TrapsCountEnd(&run.c.result.instructions, &run.c.result.allInstructions);
    return status;
  }
};

// The figures mode's wrapper: `body` on a stack of its own, painted, and
// how deep it reached there.
class PaintedStack {
 public:
  PaintedStack() {
    stack_ = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack_ == MAP_FAILED) Fatal("cannot map the painted stack");
    gHook.paintedLow = reinterpret_cast<uint64_t>(stack_);
    gHook.paintedHigh = gHook.paintedLow + kStackSize;
  }
  uint64_t Depth(const std::function<void()>& body) {
    auto* words = static_cast<uint64_t*>(stack_);
    for (size_t i = 0; i < kStackSize / 8; i++) words[i] = kPaint;
    ShippedRunOnStack(
        static_cast<uint8_t*>(stack_) + kStackSize,
        [](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
        const_cast<void*>(static_cast<const void*>(&body)));
    size_t untouched = 0;
    while (untouched < kStackSize / 8 && words[untouched] == kPaint) untouched++;
    return static_cast<uint64_t>(kStackSize - untouched * 8);
  }

 private:
  void* stack_;
};

// Phase 1: the first image's entry in the run's mode, its report, its
// figures and the tables published.
hsti_tools::EntryRun EntryPhase(Run& run) {
  ChooseFirstEntry(run);
  const uint64_t mark = run.fw.AllocationCount();
  const size_t from = MachineLogCount();
  hsti_tools::EntryRun e;
  switch (run.c.mode) {
    case Mode::Compare:
      e = RunFirst(run, run.entryPoint, Plain{});
      break;
    case Mode::Count:
      e = RunFirst(run, run.entryPoint, Counted{run});
      break;
    case Mode::Figures: {
      // What the harness itself needs (the budgeted run and the
      // dispatcher's call of an entry that returns at once) is measured the
      // same way first, as the baseline.
      PaintedStack stack;
      run.c.result.stackBaseline = stack.Depth([&] { e = RunFirst(run, ReturnAtOnce, Plain{}); });
      const double start = Now();
      run.c.result.stackBytes = stack.Depth([&] { e = RunFirst(run, run.entryPoint, Plain{}); });
      run.c.result.microseconds = Now() - start;
      break;
    }
  }
  ReportEntry(run, "entry", e, mark);
  run.c.result.accesses = MachineLogCount() - from;
  for (const emu::PoolBlock& b : run.fw.LivePoolSince(mark)) {
    run.c.result.poolBlocks++;
    run.c.result.poolBytes += b.size;
  }
  Tables(run.r, run.fw);
  return e;
}

// Phase 2: a second image of the same build on the same firmware.
void SecondImagePhase(Run& run) {
  if (run.scenario.secondStateGiven)
    EmuCoprocSetAnswer(static_cast<uint32_t>(run.scenario.coprocStatus),
                       static_cast<uint32_t>(run.scenario.secondState));
  if (run.c.build == Build::Shipped) {
    std::string error;
    run.second = std::make_unique<ShippedImage>();
    if (!run.second->Load(run.c.files.image, run.c.files.map, &error)) Fatal(error);
  } else {
    run.hostSecond = std::make_unique<emu::DriverImage>(run.c.files.hostVariant);
  }
  const EFI_HANDLE handle = run.fw.NewImageHandle();
  const uint64_t mark = run.fw.AllocationCount();
  const hsti_tools::EntryRun e = hsti_tools::RunEntry(run.scenario, run.platform, [&] {
    if (run.second) return run.second->Start(handle);
    return run.fw.StartImage(run.hostSecond->Fn<Entry>("DriverEntryPoint"), handle);
  });
  ReportEntry(run, "second entry", e, mark);
  // The dispatcher unloads an image whose entry failed: nothing the
  // firmware or the first image keeps may lead into it afterwards.
  if (e.returned && standard::IsError(e.status)) {
    if (run.second) run.second->Unload();
    if (run.hostSecond) run.hostSecond->Unload();
  }
  Tables(run.r, run.fw);
}

// What the drivers that build the S3 save table would do: a table from pool
// in the shared record at `record`, so that the close at ready-to-boot
// checks the table and hands it to SMM.
void PlaceS3SaveTable(emu::Firmware& fw, uint64_t record) {
  void* table = emu::NewS3SaveTable(fw);
  if (table == nullptr) Fatal("no pool for the S3 save table");
  std::memcpy(reinterpret_cast<uint8_t*>(record) + 8, &table, 8);
}

// Phase 3, after an entry that succeeded: later in the boot the firmware
// signals what the image registered for (the DXE SMM Ready-To-Lock
// protocol, then ready-to-boot), with an S3 save table and a communication
// buffer in place.
void LaterBootPhase(Run& run) {
  emu::Firmware& fw = run.fw;
  Report& r = run.r;
  const size_t before = MachineLogCount();
  const uint64_t poolMark = fw.AllocationCount();
  fw.InstallSmmCommunication();
  const uint64_t record = fw.Pcd64(kPcdS3Record);
  static uint8_t commBuffer[64];
  if (record != 0) {
    PlaceS3SaveTable(fw, record);
    fw.SetPcd64(kPcdS3CommBuffer, reinterpret_cast<uint64_t>(commBuffer));
  }
  const bool returned = run.platform.RunBudgeted(run.scenario.budget, [&] {
    fw.InstallReadyToLock();
    fw.SignalGroup(kReadyToBootGuid);
  });
  r.Line("callbacks %s", returned ? "returned" : "did not return");
  Accesses(r, before, fw);
  Channel(r, run.channelFrom, fw);
  Calls(r, fw);
  Pool(r, fw, poolMark);
  for (const emu::SmmMessage& m : fw.SmmMessages()) {
    r.Line("smm message, size %" PRIu64 ", in the buffer given: %s", m.commSize,
           m.buffer == commBuffer ? "yes" : "no");
    // The record's address is where each build's pool put it: compared
    // as "the record", the rest byte for byte.
    std::vector<uint8_t> bytes = m.bytes;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, &bytes[at], 8);
      if (record == 0 || word != record) continue;
      r.Line("  the record's address at offset %zu", at);
      std::memset(&bytes[at], 0, 8);
    }
    Bytes(r, "bytes", bytes.data(), bytes.size());
  }
  if (record != 0) {
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(record);
    r.Line("s3 record: BootScriptLocked %u TableClosed %u", rec[0], rec[1]);
  }
}

// One scenario with one build: the backend probe instead of any entry, or
// the entry, a second image, and the later boot.
void RunScenario(ChildRun& c) {
  NoteThreadStack();
  Run run(c);
  Prepare(run);
  if (c.scenario.backend) {
    run.r.Line("entry not run: the backend's functions one by one");
    const uint64_t loaded = run.first ? reinterpret_cast<uint64_t>(run.first->image().base()) : 0;
    std::string error;
    if (!BackendProbe(c.files.map, run.first ? run.first->image().preferredBase() : 0, loaded, &run.r.text,
                      &error))
      Fatal(error);
    return;
  }
  const hsti_tools::EntryRun e = EntryPhase(run);
  if (run.scenario.secondImage) SecondImagePhase(run);
  if (e.returned && !standard::IsError(e.status)) LaterBootPhase(run);
}

}  // namespace

std::string RunInChild(Build build, const Scenario& scenario, const ShippedFiles& files, Mode mode,
                       EntryFigures* out) {
  int fds[2];
  if (pipe(fds) != 0) return "cannot make a pipe";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    close(fds[0]);
    ChildRun c{build, scenario, files, mode, {}, {}};
    RunScenario(c);
    std::string message(reinterpret_cast<const char*>(&c.result), sizeof c.result);
    message += c.report.text;
    for (size_t done = 0; done < message.size();) {
      const ssize_t n = write(fds[1], message.data() + done, message.size() - done);
      if (n <= 0) _exit(6);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.size() < sizeof(EntryFigures)) {
    char text[96];
    if (WIFSIGNALED(status)) {
      std::snprintf(text, sizeof text, "the run ended by signal %d", WTERMSIG(status));
    } else {
      std::snprintf(text, sizeof text, "the run exited with status %d", WEXITSTATUS(status));
    }
    return text;
  }
  if (out != nullptr) std::memcpy(out, message.data(), sizeof *out);
  return message.substr(sizeof(EntryFigures));
}

}  // namespace shipped
