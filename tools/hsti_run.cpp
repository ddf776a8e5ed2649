// hsti-run: starts the driver on the emulated platform as the dispatcher
// would, then prints the record of progress and stop codes on ports 0x80 and
// 0xE0, every published HSTI table (decoded and in hex), the debug text the
// driver sent (print-enabled builds), the pool it left allocated and the heap
// buffer list. Scenario options shape the co-processor, the processor, the
// fabric, the HOB list and the firmware's failures first. Exits 1 when the
// entry point returns an error (a second image's EFI_ALREADY_STARTED is its
// expected answer), 2 on a bad command line, 3 when the driver never returned.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/hw_access.h"
#include "coproc/coproc.h"
#include "debug/debug_config.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/devices/fabric.h"
#include "emu/hob_builder.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "entry/entry.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"

namespace {

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicBaseBsp = 1ULL << 8;
constexpr uint32_t kMaxHeapHobSize = 0x10000;

// What the run looks like. Scenario controls of the emulated platform (the
// co-processor's answer, recovery mode, fabric topology, ...) belong here,
// each with its flag in kFlags and its effect in ApplyScenario.
struct Options {
  bool help = false;
  bool decoded = true;
  bool hex = true;
  uint64_t budget = 50000000;
  // The co-processor's answer to the HSTI state query (command 0x14).
  uint64_t coprocStatus = 0;
  uint64_t coprocState = 0;
  bool recovery = false;
  bool noBase = false;
  bool neverReady = false;
  bool neverFinishes = false;
  uint64_t readyAfter = 0;
  bool ap = false;
  bool releaseStops = false;
  uint64_t sockets = 1;
  uint64_t dies = 1;
  uint64_t lowTop = 0x80000000;
  uint64_t highTop = 0x480000000;
  // Heap HOBs of the earlier boot phase: handle and data size each.
  std::vector<std::pair<uint32_t, uint32_t>> heapHobs;
  // A boot service made to fail during the entry: every call (nth 0) or
  // the nth one.
  bool fail = false;
  emu::Service failService = emu::Service::Count;
  uint64_t failNth = 0;
  bool secondImage = false;
  bool secondStateGiven = false;
  uint64_t secondState = 0;
};

struct Flag {
  const char* name;
  const char* argument;  // null for a switch
  const char* help;
  bool (*apply)(Options& options, const char* value);
};

bool ParseU64(const char* text, uint64_t* value) {
  // Digits first: strtoull would take a sign or leading blanks as well.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

bool ParseU32(const char* text, uint64_t* value) { return ParseU64(text, value) && *value <= 0xFFFFFFFF; }

// "A" or "A:B": the text before the colon and, when there is one, after it.
std::pair<std::string, std::string> SplitColon(const char* text) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return {text, ""};
  return {std::string(text, colon), colon + 1};
}

bool ParseHeapHob(Options& o, const char* v) {
  const auto [handleText, sizeText] = SplitColon(v);
  uint64_t handle = 0;
  uint64_t size = 16;
  if (!ParseU32(handleText.c_str(), &handle)) return false;
  if (std::strchr(v, ':') != nullptr && (!ParseU64(sizeText.c_str(), &size) || size > kMaxHeapHobSize))
    return false;
  o.heapHobs.emplace_back(static_cast<uint32_t>(handle), static_cast<uint32_t>(size));
  return true;
}

bool ParseFail(Options& o, const char* v) {
  const auto [name, nthText] = SplitColon(v);
  o.failService = emu::Service::Count;
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++) {
    if (name == emu::ServiceName(static_cast<emu::Service>(s))) o.failService = static_cast<emu::Service>(s);
  }
  if (o.failService == emu::Service::Count) return false;
  o.failNth = 0;
  if (std::strchr(v, ':') != nullptr && (!ParseU64(nthText.c_str(), &o.failNth) || o.failNth == 0))
    return false;
  o.fail = true;
  return true;
}

template <bool Options::*member>
bool Set(Options& o, const char*) {
  o.*member = true;
  return true;
}

const Flag kFlags[] = {
    {"--help", nullptr, "show this text", Set<&Options::help>},
    {"--no-hex", nullptr, "leave out the hex dump of each table",
     [](Options& o, const char*) {
       o.hex = false;
       return true;
     }},
    {"--hex-only", nullptr, "print each table in hex only",
     [](Options& o, const char*) {
       o.decoded = false;
       return true;
     }},
    {"--budget", "N", "end each entry after N machine accesses (default 50000000)",
     [](Options& o, const char* v) { return ParseU64(v, &o.budget) && o.budget != 0; }},
    {"--state", "WORD", "the co-processor's HSTI state word (default 0)",
     [](Options& o, const char* v) { return ParseU32(v, &o.coprocState); }},
    {"--status", "STS", "the co-processor's status for the state query (default 0)",
     [](Options& o, const char* v) { return ParseU32(v, &o.coprocStatus); }},
    {"--recovery", nullptr, "the co-processor runs in recovery mode", Set<&Options::recovery>},
    {"--no-base", nullptr, "no base address assigned to the co-processor", Set<&Options::noBase>},
    {"--never-ready", nullptr, "the co-processor never shows Ready", Set<&Options::neverReady>},
    {"--never-finishes", nullptr, "the co-processor never finishes the command",
     Set<&Options::neverFinishes>},
    {"--ready-after", "N", "the co-processor shows Ready from its (N+1)th status read on",
     [](Options& o, const char* v) { return ParseU32(v, &o.readyAfter); }},
    {"--ap", nullptr, "run on an application processor (MSR 0x1B bit 8 clear)", Set<&Options::ap>},
    {"--release-stops", nullptr, "an attached debugger releases every fatal stop",
     Set<&Options::releaseStops>},
    {"--sockets", "1|2", "fabric sockets (default 1)",
     [](Options& o, const char* v) { return ParseU64(v, &o.sockets) && o.sockets >= 1 && o.sockets <= 2; }},
    {"--dies", "1..4", "fabric dies per socket (default 1)",
     [](Options& o, const char* v) { return ParseU64(v, &o.dies) && o.dies >= 1 && o.dies <= 4; }},
    {"--low-top", "ADDR", "top of memory below 4 GB, MSR 0xC001001A (default 0x80000000)",
     [](Options& o, const char* v) { return ParseU64(v, &o.lowTop); }},
    {"--high-top", "ADDR", "top of memory above 4 GB, MSR 0xC001001D (default 0x480000000)",
     [](Options& o, const char* v) { return ParseU64(v, &o.highTop); }},
    {"--heap-hob", "H[:SIZE]",
     "a heap HOB for buffer handle H with SIZE zero bytes (default 16, at most 65536); repeatable. "
     "Without one there is no HOB list",
     ParseHeapHob},
    {"--fail", "SVC[:N]",
     "boot service SVC (AllocatePool, InstallProtocolInterface, ...) fails every time, "
     "or its Nth call fails, during each entry",
     ParseFail},
    {"--second-image", nullptr, "then start a second copy of the driver on the same firmware",
     Set<&Options::secondImage>},
    {"--second-state", "WORD",
     "the second image's state word (default: that of --state); implies --second-image",
     [](Options& o, const char* v) {
       o.secondStateGiven = true;
       o.secondImage = true;
       return ParseU32(v, &o.secondState);
     }},
};

void Usage(FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [options]\n", program);
  std::fprintf(out,
               "Runs DriverEntryPoint on the emulated platform and prints the port 0x80/0xE0 record and the "
               "published HSTI tables.\n");
  for (const Flag& f : kFlags) {
    std::string name = f.name;
    if (f.argument != nullptr) name += std::string(" ") + f.argument;
    std::fprintf(out, "  %-20s %s\n", name.c_str(), f.help);
  }
  std::fprintf(out,
               "Exit status: 0 done, 1 an entry returned an error (a second image's EFI_ALREADY_STARTED "
               "excepted), 2 bad command line, 3 the budget ran out.\n");
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i++) {
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (std::strcmp(argv[i], f.name) == 0) flag = &f;
    }
    if (flag == nullptr) {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return false;
    }
    const char* value = nullptr;
    if (flag->argument != nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs %s\n", flag->name, flag->argument);
        return false;
      }
      value = argv[++i];
    }
    if (!flag->apply(options, value)) {
      std::fprintf(stderr, "bad value for %s: %s\n", flag->name, value ? value : "");
      return false;
    }
  }
  return true;
}

// Sets the emulated platform up for the chosen scenario before the entry.
void ApplyScenario(const Options& options, emu::Platform& platform) {
  EmuCoprocSetAnswer(static_cast<uint32_t>(options.coprocStatus), static_cast<uint32_t>(options.coprocState));
  // Recovery state 2 (bit 30 set, bit 29 clear) from the first read on.
  if (options.recovery) EmuCoprocSetRecoveryState(2, 0);
  if (options.noBase) EmuCoprocSetBase(0, 0);
  if (options.readyAfter != 0) EmuCoprocSetReadyAfter(static_cast<uint32_t>(options.readyAfter));
  if (options.neverReady) EmuCoprocSetNeverReady(true);
  if (options.neverFinishes) EmuCoprocSetNeverFinish(true);
  if (options.ap) MachineSetMsr(kApicBaseMsr, MachinePeekMsr(kApicBaseMsr) & ~kApicBaseBsp);
  if (options.releaseStops) MachineSetDebuggerAnswer(1);
  EmuFabricSetTopology(static_cast<unsigned>(options.sockets), static_cast<unsigned>(options.dies));
  EmuFabricSetTopOfMemory(options.lowTop, options.highTop);
  if (!options.heapHobs.empty()) {
    emu::HobBuilder hobs;
    for (const auto& [handle, size] : options.heapHobs)
      hobs.AddHeapHob(handle, std::vector<uint8_t>(size, 0));
    platform.firmware().InstallHobList(hobs.Bytes());
  }
}

const char* StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_VOLUME_CORRUPTED:
      return "EFI_VOLUME_CORRUPTED";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_NOT_STARTED:
      return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED:
      return "EFI_ALREADY_STARTED";
    case EFI_ABORTED:
      return "EFI_ABORTED";
    default:
      return EFI_ERROR(s) ? "error" : "warning";
  }
}

const char* RoleName(uint32_t role) {
  switch (role) {
    case 1:
      return "platform reference";
    case 2:
      return "platform IBV";
    case 3:
      return "implementor OEM";
    case 4:
      return "implementor ODM";
    default:
      return "unknown";
  }
}

uint16_t Char16At(const std::vector<uint8_t>& t, size_t offset) {
  return static_cast<uint16_t>(t[offset] | (t[offset + 1] << 8));
}

// 16-bit text up to its zero character or `chars` characters, whichever
// comes first; characters outside printable ASCII as \uXXXX.
std::string Text16(const std::vector<uint8_t>& t, size_t offset, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++) {
    const uint16_t c = Char16At(t, offset + 2 * i);
    if (c == 0) return out;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return out + " (no zero character)";
}

std::string Bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; b--) s += (v >> b) & 1 ? '1' : '0';
  return s;
}

void PrintDecoded(const std::vector<uint8_t>& t) {
  if (t.size() < sizeof(ADAPTER_INFO_PLATFORM_SECURITY)) {
    std::printf("  (%zu bytes: shorter than the 524-byte fixed part)\n", t.size());
    return;
  }
  ADAPTER_INFO_PLATFORM_SECURITY h;
  std::memcpy(&h, t.data(), sizeof h);
  std::printf("  valid:             %s\n", HstiCheckTable(t.data(), t.size()) ? "yes" : "NO");
  std::printf("  version:           %" PRIu32 "\n", h.Version);
  std::printf("  role:              %" PRIu32 " (%s)\n", h.Role, RoleName(h.Role));
  std::printf("  implementation ID: \"%s\"\n", Text16(t, 8, 256).c_str());
  const uint64_t n = h.SecurityFeaturesSize;
  std::printf("  feature bytes:     %" PRIu64 "\n", n);
  if ((t.size() - 524) / 3 < n) {
    std::printf("  (the feature arrays do not fit in %zu bytes)\n", t.size());
    return;
  }
  const uint8_t* required = t.data() + 524;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  std::printf("  byte  required  implemented  verified\n");
  for (uint64_t i = 0; i < n; i++) {
    std::printf("  %4" PRIu64 "  %s  %s     %s\n", i, Bits(required[i]).c_str(), Bits(implemented[i]).c_str(),
                Bits(verified[i]).c_str());
  }
  for (uint64_t i = 0; i < n; i++) {
    for (int b = 0; b < 8; b++) {
      const uint8_t m = static_cast<uint8_t>(1u << b);
      if (((required[i] | implemented[i] | verified[i]) & m) == 0) continue;
      std::printf("  byte %" PRIu64 " bit %d: required %-3s implemented %-3s verified %s\n", i, b,
                  required[i] & m ? "yes" : "no", implemented[i] & m ? "yes" : "no",
                  verified[i] & m ? "yes" : "no");
    }
  }
  const size_t errorOffset = 524 + 3 * n;
  std::printf("  error string:      \"%s\" (area of %zu bytes at offset %zu)\n",
              Text16(t, errorOffset, (t.size() - errorOffset) / 2).c_str(), t.size() - errorOffset,
              errorOffset);
}

void PrintHex(const std::vector<uint8_t>& t) {
  for (size_t row = 0; row < t.size(); row += 16) {
    std::printf("  %04zx:", row);
    for (size_t i = row; i < row + 16 && i < t.size(); i++) std::printf(" %02x", t[i]);
    std::printf("\n");
  }
}

// Every Adapter Information instance that reports the HSTI type, in handle
// order, read through its own GetSupportedTypes and GetInformation.
int PrintTables(const Options& options, emu::Firmware& fw) {
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  int found = 0;
  for (EFI_HANDLE handle : fw.HandlesWith(kAdapterInformationProtocolGuid)) {
    auto* aip =
        static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(fw.Interface(handle, kAdapterInformationProtocolGuid));
    EFI_GUID* types = nullptr;
    UINTN count = 0;
    if (EFI_ERROR(aip->GetSupportedTypes(aip, &types, &count))) continue;
    bool hsti = false;
    for (UINTN i = 0; i < count; i++) hsti |= GuidEqual(&types[i], &kAdapterInfoPlatformSecurityGuid) != 0;
    bs->FreePool(types);
    if (!hsti) continue;
    void* block = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = aip->GetInformation(aip, &kAdapterInfoPlatformSecurityGuid, &block, &size);
    std::printf("HSTI table on handle %p (%" PRIu64 " bytes)\n", handle, static_cast<uint64_t>(size));
    if (EFI_ERROR(status)) {
      std::printf("  GetInformation: %s (0x%" PRIx64 ")\n", StatusName(status), status);
      continue;
    }
    found++;
    std::vector<uint8_t> table(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    bs->FreePool(block);
    if (options.decoded) PrintDecoded(table);
    if (options.hex) PrintHex(table);
  }
  if (found == 0) std::printf("no HSTI table published\n");
  return found;
}

void PrintPool(emu::Firmware& fw, uint64_t mark) {
  const std::vector<emu::PoolBlock> left = fw.LivePoolSince(mark);
  uint64_t bytes = 0;
  for (const emu::PoolBlock& b : left) bytes += b.size;
  std::printf("pool left allocated by the entry: %zu blocks, %" PRIu64 " bytes\n", left.size(), bytes);
  for (const emu::PoolBlock& b : left) {
    std::printf("  #%" PRIu64 " %p %" PRIu64 " bytes, memory type %u\n", b.serial, b.address, b.size,
                static_cast<unsigned>(b.type));
  }
  if (fw.BadFreeCount() != 0) std::printf("FreePool of unknown buffers: %" PRIu64 "\n", fw.BadFreeCount());
}

// --- The port record --------------------------------------------------------

constexpr uint16_t kDisplayPort = 0x80;
constexpr uint16_t kStopCodePort = 0xE0;
constexpr uint16_t kDeadMark = 0xDEAD;
constexpr uint32_t kFrameStart = 0x5F535452;
constexpr uint32_t kFrameEnd = 0x5F454E44;

struct CodeName {
  uint32_t code;
  const char* name;
};

const CodeName kProgressCodes[] = {
    {kProgressMboxWaitReady, "co-processor: waiting to send"},
    {kProgressMboxCommandSent, "co-processor: command sent, waiting for completion"},
};

const CodeName kStopCodes[] = {
    {kStopPortRead, "port read with a bad width code"},
    {kStopPortWrite, "port write with a bad width code"},
    {kStopMemRead, "memory read with a bad width code"},
    {kStopMemWrite, "memory write with a bad width code"},
    {kStopNoMailbox, "no base address assigned to the co-processor"},
    {kStopBarAllocation, "co-processor window allocation failed"},
    {kStopFabricSocket, "fabric register access: socket 2 or above"},
    {kStopFabricDie, "fabric register access: die 4 or above"},
    {kStopFabricFunction, "fabric register access: function 8 or above"},
    {kStopFabricOffset, "fabric register access: offset 0x400 or above"},
    {kStopFabricAlignment, "fabric register access: offset not a multiple of 4"},
    {kStopHeapNoRuntimePool, "heap: no runtime-services pool for a buffer"},
    {kStopHeapNoBootPool, "heap: no boot-services pool for a buffer"},
    {kStopHeapInstall, "heap list protocol install failed"},
    {kStopS3SaveTableSignature, "S3 save table signature check failed"},
    {kStopS3SaveTableBoundary, "S3 save table boundary check failed"},
    {kStopS3SaveCommBufferMissing, "S3 save: no communication buffer (token 297 reads 0)"},
    {kStopS3SaveSmmCommunicationMissing, "S3 save: SMM Communication protocol not found"},
    {kStopS3SavePcdProtocolMissing, "S3 save: PCD protocol not found"},
    {kStopS3SaveMmioCfgDisabled, "MMIO configuration MSR 0xC0010058 disabled"},
    {kStopS3SaveRecordAllocation, "S3 save record allocation failed"},
    {kStopS3SaveBootScriptLockEvent, "S3 save: BootScriptLock event not created"},
    {kStopS3SaveCloseTableEvent, "S3 save: CloseTable event creation failed"},
    {kStopS3SaveCloseBootScriptLock, "S3 save: closing the BootScriptLock event failed"},
    {kStopS3SaveCloseCloseTable, "S3 save: closing the CloseTable event failed"},
};

template <size_t N>
const char* NameOf(const CodeName (&table)[N], uint32_t code) {
  for (const CodeName& c : table) {
    if (c.code == code) return c.name;
  }
  return nullptr;
}

const char* StopName(uint32_t code) {
  const char* name = NameOf(kStopCodes, code);
  return name != nullptr ? name : "unknown stop code";
}

// What the fatal stop writes to port 0x80 at position k of its display
// loop: the word (0xDEAD << 48) | (code << 16) turned left 8 bits a step,
// the same six values every cycle.
uint32_t DisplayValue(uint32_t code, uint64_t k) {
  const uint64_t word = (static_cast<uint64_t>(kDeadMark) << 48) | (static_cast<uint64_t>(code) << 16);
  const unsigned bits = 8 * static_cast<unsigned>(k % 6 + 1);
  return static_cast<uint32_t>((word << bits) | (word >> (64 - bits)));
}

enum class PortEventKind { Code, Mark, Stop, Display };

struct PortEvent {
  PortEventKind kind;
  uint32_t value;      // the code written, or the stop code of a display loop
  uint64_t count = 0;  // Display: values written
};

struct PortRecord {
  std::vector<PortEvent> events;
  uint64_t frames = 0;  // debug text frames on port 0x80, left out
};

// 32-bit writes to port 0x80 and 16-bit writes to 0xE0 among the accesses
// [from, to) of the machine's record. The code that follows a 0xDEAD mark is
// a stop code, and the display loop behind it becomes one event.
PortRecord ReadPortRecord(size_t from, size_t to) {
  PortRecord record;
  bool stopPending = false;
  for (size_t i = from; i < to; i++) {
    const Access& a = *MachineLogAt(i);
    if (a.kind != AccessKind::PortWrite) continue;
    const uint32_t v = static_cast<uint32_t>(a.value);
    if (a.address == kStopCodePort && a.width == 2) {
      record.events.push_back({PortEventKind::Mark, v});
      stopPending = v == kDeadMark;
      continue;
    }
    if (a.address != kDisplayPort || a.width != 4) continue;
    if (v == kFrameStart) record.frames++;
    if (v == kFrameStart || v == kFrameEnd) continue;
    if (stopPending) {
      record.events.push_back({PortEventKind::Stop, v});
      stopPending = false;
      continue;
    }
    PortEvent* last = record.events.empty() ? nullptr : &record.events.back();
    if (last != nullptr && last->kind == PortEventKind::Stop && v == DisplayValue(last->value, 0)) {
      record.events.push_back({PortEventKind::Display, last->value, 1});
      continue;
    }
    if (last != nullptr && last->kind == PortEventKind::Display &&
        v == DisplayValue(last->value, last->count)) {
      last->count++;
      continue;
    }
    record.events.push_back({PortEventKind::Code, v});
  }
  return record;
}

std::string Describe(const PortEvent& e) {
  char text[160];
  switch (e.kind) {
    case PortEventKind::Mark:
      std::snprintf(text, sizeof text, "0xE0  0x%04" PRIX32 "%s", e.value,
                    e.value == kDeadMark ? "      fatal stop" : "");
      break;
    case PortEventKind::Stop:
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "  stop code: %s", e.value, StopName(e.value));
      break;
    case PortEventKind::Display:
      std::snprintf(text, sizeof text, "0x80  display cycle of 0x%08" PRIX32 ", %" PRIu64 " values", e.value,
                    e.count);
      break;
    case PortEventKind::Code: {
      const char* name = NameOf(kProgressCodes, e.value);
      std::snprintf(text, sizeof text, "0x80  0x%08" PRIX32 "%s%s", e.value, name != nullptr ? "  " : "",
                    name != nullptr ? name : "");
      break;
    }
  }
  return text;
}

void PrintPortRecord(const PortRecord& record) {
  std::printf("port record (32-bit writes to 0x80, 16-bit writes to 0xE0):\n");
  for (const PortEvent& e : record.events) std::printf("  %s\n", Describe(e).c_str());
  if (record.events.empty()) std::printf("  (none)\n");
  if (record.frames != 0) std::printf("  (%" PRIu64 " debug text frames on 0x80 left out)\n", record.frames);
}

// Where a driver that never returned was: the last code on port 0x80.
void PrintWhereItWaited(const PortRecord& record) {
  const PortEvent* last = nullptr;
  for (const PortEvent& e : record.events) {
    if (e.kind != PortEventKind::Mark) last = &e;
  }
  if (last == nullptr) {
    std::printf("no code was written to port 0x80\n");
  } else if (last->kind == PortEventKind::Code) {
    const char* name = NameOf(kProgressCodes, last->value);
    std::printf("last code on port 0x80: 0x%08" PRIX32 " (%s)\n", last->value,
                name != nullptr ? name : "not a known progress code");
  } else {
    std::printf("last code on port 0x80: stop code 0x%08" PRIX32 " (%s)%s\n", last->value,
                StopName(last->value),
                last->kind == PortEventKind::Display ? ", held in the fatal stop" : "");
  }
}

// --- Heap buffer list -------------------------------------------------------

// The buffers of the published heap list, walked with a bound: a list that
// does not lead back to its head within the bound is reported, not followed
// further.
void PrintHeapList(emu::Firmware& fw) {
  constexpr size_t kMaxNodes = 4096;
  for (EFI_HANDLE handle : fw.HandlesWith(kHeapListProtocolGuid)) {
    auto* list = static_cast<HeapListProtocol*>(fw.Interface(handle, kHeapListProtocolGuid));
    if (list == nullptr) continue;
    std::printf("heap list on handle %p:\n", handle);
    const LIST_ENTRY* head = &list->ListHead;
    const LIST_ENTRY* link = head->ForwardLink;
    size_t n = 0;
    for (; link != nullptr && link != head && n < kMaxNodes; link = link->ForwardLink, n++) {
      const HeapBufferHeader& h = reinterpret_cast<const HeapBuffer*>(link)->Header;
      std::printf("  buffer 0x%08" PRIX32 ": %" PRIu32 " bytes, persistence %u, valid %u\n", h.BufferHandle,
                  h.BufferSize, static_cast<unsigned>(h.Persistence), static_cast<unsigned>(h.Valid));
    }
    if (n == 0 && link == head) std::printf("  (empty)\n");
    if (link != head) std::printf("  (the list does not lead back to its head; walk stopped)\n");
  }
}

// --- The run ----------------------------------------------------------------

// Print-enabled builds of this tool load the print-enabled image second, so
// that both images send debug text.
constexpr const char* kImageVariant = PcdDebugPrintEnable != 0 ? "print" : "default";

// The debug messages from `first` on, with CR LF line ends as plain LF.
void PrintDebugText(size_t first) {
  const std::vector<std::string> messages = emu::DebugMessages();
  if (messages.size() <= first) return;
  std::printf("debug text:\n");
  for (size_t i = first; i < messages.size(); i++) {
    for (char c : messages[i]) {
      if (c != '\r') std::putchar(c);
    }
  }
  std::printf("\n");
}

struct EntryRun {
  bool returned;
  EFI_STATUS status;
};

// One entry under the budget, then its debug text, its port record and its
// result. The firmware's injected failures cover only the entry.
EntryRun RunEntry(const Options& options, emu::Platform& platform, const char* what,
                  const std::function<EFI_STATUS()>& entry) {
  emu::Firmware& fw = platform.firmware();
  const size_t logStart = MachineLogCount();
  const size_t messagesBefore = emu::DebugMessages().size();
  if (options.fail && options.failNth == 0) fw.FailAlways(options.failService, EFI_OUT_OF_RESOURCES);
  if (options.fail && options.failNth != 0) fw.FailCall(options.failService, options.failNth);
  EntryRun run{false, EFI_SUCCESS};
  run.returned = platform.RunBudgeted(options.budget, [&] { run.status = entry(); });
  fw.ClearFailures();

  PrintDebugText(messagesBefore);
  const PortRecord record = ReadPortRecord(logStart, MachineLogCount());
  PrintPortRecord(record);
  if (MachineLogDropped() != 0) {
    std::printf("(the access record is full: %" PRIu64 " later accesses are not in it)\n",
                MachineLogDropped());
  }
  if (run.returned) {
    std::printf("%s returned %s (0x%" PRIx64 ")\n", what, StatusName(run.status), run.status);
  } else {
    std::printf("%s did not return within %" PRIu64 " machine accesses\n", what, options.budget);
    PrintWhereItWaited(record);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    Usage(stderr, argv[0]);
    return 2;
  }
  if (options.help) {
    Usage(stdout, argv[0]);
    return 0;
  }

  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  ApplyScenario(options, platform);

  const uint64_t mark = fw.AllocationCount();
  const EntryRun first = RunEntry(options, platform, "DriverEntryPoint",
                                  [&] { return fw.StartImage(DriverEntryPoint, platform.imageHandle()); });
  if (!first.returned) return 3;
  bool failed = EFI_ERROR(first.status);

  if (options.secondImage) {
    std::printf("tables after the first image:\n");
    PrintTables(options, fw);
    if (options.secondStateGiven) {
      EmuCoprocSetAnswer(static_cast<uint32_t>(options.coprocStatus),
                         static_cast<uint32_t>(options.secondState));
    }
    std::printf("\nsecond image:\n");
    emu::DriverImage second(kImageVariant);
    const EntryRun run =
        RunEntry(options, platform, "the second image's DriverEntryPoint", [&] { return second.Start(); });
    if (!run.returned) return 3;
    // The dispatcher unloads an image whose entry failed; whatever the
    // first image and the firmware keep must not lead into it.
    if (EFI_ERROR(run.status)) second.Unload();
    failed |= EFI_ERROR(run.status) && run.status != EFI_ALREADY_STARTED;
    std::printf("tables after the second image:\n");
  }
  PrintTables(options, fw);
  PrintPool(fw, mark);
  PrintHeapList(fw);
  return failed ? 1 : 0;
}
