// Scenario options, the platform set-up they describe, one budgeted entry and
// the tables it published.
#include "harness/scenario.h"

#include <cstring>

#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/devices/fabric.h"
#include "emu/devices/uart.h"
#include "emu/hob_builder.h"
#include "emu/machine.h"
#include "emu/standard.h"
#include "hw/hw_access.h"
#include "text/number.h"

namespace hsti_tools {
namespace {

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicBaseBsp = 1ULL << 8;
constexpr uint32_t kMaxHeapHobSize = 0x10000;
// The debugger's header: its handle, signature, fixed part and fields.
constexpr uint32_t kDebuggerHeaderHandle = 0xA019;
constexpr uint32_t kDebuggerHeaderSignature = 0xDB1099CC;
constexpr uint64_t kDebuggerDataOffset = 513;
constexpr uint16_t kSerialPort = 0x3F8;

struct Flag {
  const char* name;
  const char* argument;  // null for a switch
  const char* help;
  // Applies the flag; on a bad value says why in *error.
  bool (*apply)(RunOptions& options, const char* value, std::string* error);
  bool repeatable = false;  // may be given more than once
};

// "A" or "A:B": the text before the colon and, when there is one, after it.
std::pair<std::string, std::string> SplitColon(const char* text) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return {text, ""};
  return {std::string(text, colon), colon + 1};
}

bool ParseHeapHob(RunOptions& o, const char* v, std::string* error) {
  const auto [handleText, sizeText] = SplitColon(v);
  uint64_t handle = 0;
  uint64_t size = 16;
  if (!ParseNumber(handleText.c_str(), 0, 0xFFFFFFFF, &handle, error)) {
    *error = "handle " + handleText + ": " + *error;
    return false;
  }
  if (std::strchr(v, ':') != nullptr && !ParseNumber(sizeText.c_str(), 0, kMaxHeapHobSize, &size, error)) {
    *error = "size " + sizeText + ": " + *error;
    return false;
  }
  o.scenario.heapHobs.emplace_back(static_cast<uint32_t>(handle), static_cast<uint32_t>(size));
  return true;
}

bool ParseFail(RunOptions& o, const char* v, std::string* error) {
  Scenario& s = o.scenario;
  const auto [name, nthText] = SplitColon(v);
  s.failService = emu::Service::Count;
  std::string known;
  for (int i = 0; i < static_cast<int>(emu::Service::Count); i++) {
    const char* serviceName = emu::ServiceName(static_cast<emu::Service>(i));
    if (name == serviceName) s.failService = static_cast<emu::Service>(i);
    known += std::string(known.empty() ? "" : ", ") + serviceName;
  }
  if (s.failService == emu::Service::Count) {
    *error = "no boot service named \"" + name + "\"; known: " + known;
    return false;
  }
  s.failNth = 0;
  if (std::strchr(v, ':') != nullptr && !ParseNumber(nthText.c_str(), 1, UINT64_MAX, &s.failNth, error)) {
    *error = "call number " + nthText + ": " + *error;
    return false;
  }
  s.fail = true;
  return true;
}

bool ParseMsr(RunOptions& o, const char* v, std::string* error) {
  const auto [msrText, valueText] = SplitColon(v);
  uint64_t msr = 0, value = 0;
  if (std::strchr(v, ':') == nullptr) {
    *error = "give MSR:VALUE";
    return false;
  }
  if (!ParseNumber(msrText.c_str(), 0, 0xFFFFFFFF, &msr, error)) {
    *error = "register " + msrText + ": " + *error;
    return false;
  }
  if (!ParseNumber(valueText.c_str(), 0, UINT64_MAX, &value, error)) {
    *error = "value " + valueText + ": " + *error;
    return false;
  }
  o.scenario.msrs.emplace_back(static_cast<uint32_t>(msr), value);
  return true;
}

// MODE[:CAPACITY[:COUNT[:FILTER]]], MODE one of direct, buffered, disabled.
bool ParseDebuggerHeader(RunOptions& o, const char* v, std::string* error) {
  Scenario& s = o.scenario;
  std::vector<std::string> fields;
  for (const char* at = v;; at++) {
    const char* colon = std::strchr(at, ':');
    fields.emplace_back(at, colon == nullptr ? at + std::strlen(at) : colon);
    if (colon == nullptr) break;
    at = colon;
  }
  if (fields.size() > 4) {
    *error = "more than MODE:CAPACITY:COUNT:FILTER";
    return false;
  }
  const std::string& mode = fields[0];
  if (mode != "direct" && mode != "buffered" && mode != "disabled") {
    *error = "mode \"" + mode + "\": give direct, buffered or disabled";
    return false;
  }
  s.debuggerBuffered = mode == "buffered";
  s.debuggerEnabled = mode != "disabled";
  const struct {
    const char* what;
    uint64_t max;
    uint64_t* out;
  } numbers[] = {{"capacity", kMaxHeapHobSize - kDebuggerDataOffset, &s.debuggerCapacity},
                 {"count", 0xFFFF, &s.debuggerCount},
                 {"filter", UINT64_MAX, &s.debuggerFilter}};
  for (size_t i = 1; i < fields.size(); i++) {
    if (!ParseNumber(fields[i].c_str(), 0, numbers[i - 1].max, numbers[i - 1].out, error)) {
      *error = std::string(numbers[i - 1].what) + " " + fields[i] + ": " + *error;
      return false;
    }
  }
  s.debuggerHeader = true;
  return true;
}

template <Scenario::Register Scenario::*member>
bool SetRegister(RunOptions& o, const char* v, std::string* error) {
  (o.scenario.*member).given = true;
  return ParseNumber(v, 0, UINT64_MAX, &(o.scenario.*member).value, error);
}

template <bool Scenario::*member>
bool Set(RunOptions& o, const char*, std::string*) {
  o.scenario.*member = true;
  return true;
}

template <uint64_t Scenario::*member, uint64_t min, uint64_t max>
bool Number(RunOptions& o, const char* v, std::string* error) {
  return ParseNumber(v, min, max, &(o.scenario.*member), error);
}

constexpr uint64_t kU32 = 0xFFFFFFFF;

const Flag kFlags[] = {
    {"--help", nullptr, "show this text (also -h)",
     [](RunOptions& o, const char*, std::string*) {
       o.help = true;
       return true;
     }},
    {"--version", nullptr, "print the version",
     [](RunOptions& o, const char*, std::string*) {
       o.version = true;
       return true;
     }},
    {"--no-hex", nullptr, "leave out the hex dump of each table",
     [](RunOptions& o, const char*, std::string*) {
       o.hex = false;
       return true;
     }},
    {"--hex-only", nullptr, "print each table in hex only",
     [](RunOptions& o, const char*, std::string*) {
       o.decoded = false;
       return true;
     }},
    {"--table-out", "FILE", "write the (first) table found after the run to FILE, raw",
     [](RunOptions& o, const char* v, std::string*) {
       o.tableOut = v;
       return true;
     }},
    {"--verbose", nullptr, "also say when the machine's access record ran full",
     [](RunOptions& o, const char*, std::string*) {
       o.verbose = true;
       return true;
     }},
    {"--budget", "N", "end each entry after N machine accesses (default 50000000)",
     Number<&Scenario::budget, 1, UINT64_MAX>},
    {"--state", "WORD", "the co-processor's HSTI state word (default 0)",
     Number<&Scenario::coprocState, 0, kU32>},
    {"--status", "STS", "the co-processor's status for the state query (default 0)",
     Number<&Scenario::coprocStatus, 0, kU32>},
    {"--recovery", nullptr, "the co-processor runs in recovery mode", Set<&Scenario::recovery>},
    {"--no-base", nullptr, "no base address assigned to the co-processor", Set<&Scenario::noBase>},
    {"--never-ready", nullptr, "the co-processor never shows Ready", Set<&Scenario::neverReady>},
    {"--never-finishes", nullptr, "the co-processor never finishes the command",
     Set<&Scenario::neverFinishes>},
    {"--ready-after", "N", "the co-processor shows Ready from its (N+1)th status read on",
     Number<&Scenario::readyAfter, 0, kU32>},
    {"--ap", nullptr, "run on an application processor (MSR 0x1B bit 8 clear)", Set<&Scenario::ap>},
    {"--release-stops", nullptr, "an attached debugger releases every fatal stop",
     Set<&Scenario::releaseStops>},
    {"--sockets", "1|2",
     "fabric sockets (default 1); no effect on the entry path, which allocates no fabric window",
     Number<&Scenario::sockets, 1, 2>},
    {"--dies", "1..4", "fabric dies per socket (default 1); no effect on the entry path",
     Number<&Scenario::dies, 1, 4>},
    {"--low-top", "ADDR",
     "top of memory below 4 GB, MSR 0xC001001A (default 0x80000000); no effect on the entry path",
     Number<&Scenario::lowTop, 0, UINT64_MAX>},
    {"--high-top", "ADDR",
     "top of memory above 4 GB, MSR 0xC001001D (default 0x480000000); no effect on the entry path",
     Number<&Scenario::highTop, 0, UINT64_MAX>},
    {"--heap-hob", "H[:SIZE]",
     "a heap HOB for buffer handle H with SIZE zero bytes (default 16, at most 65536); repeatable. "
     "Without one there is no HOB list",
     ParseHeapHob, true},
    {"--fail", "SVC[:N]",
     "boot service SVC (AllocatePool, InstallProtocolInterface, ...) fails every time, "
     "or its Nth call fails, during each entry",
     ParseFail},
    {"--second-image", nullptr, "then start a second copy of the driver on the same firmware",
     Set<&Scenario::secondImage>},
    {"--second-state", "WORD",
     "the second image's state word (default: that of --state); implies --second-image",
     [](RunOptions& o, const char* v, std::string* error) {
       o.scenario.secondStateGiven = true;
       o.scenario.secondImage = true;
       return ParseNumber(v, 0, kU32, &o.scenario.secondState, error);
     }},
    {"--msr", "MSR:VALUE",
     "model-specific register MSR holds VALUE at the start (e.g. the P-state registers 0xC0010063 and "
     "0xC0010064..0xC001006B, which pace a held fatal stop's display); repeatable",
     ParseMsr, true},
    {"--tsc-step", "N", "the time-stamp counter advances by N at every read (default 1)",
     Number<&Scenario::tscStep, 0, UINT64_MAX>},
    {"--dr2", "VALUE", "DR2 at the start (0x99CC: a debugger's breakpoint on its channel port)",
     SetRegister<&Scenario::dr2>},
    {"--dr3", "VALUE", "DR3 at the start (nonzero: a debugger that keeps a header)",
     SetRegister<&Scenario::dr3>},
    {"--dr7", "VALUE", "DR7 at the start", SetRegister<&Scenario::dr7>},
    {"--cr4", "VALUE", "CR4 at the start", SetRegister<&Scenario::cr4>},
    {"--debugger-header", "MODE[:CAP[:COUNT[:FILTER]]]",
     "a debugger's header in heap buffer 0xA019 (a heap HOB): MODE direct, buffered or disabled, "
     "CAP bytes of data (default 64; room for one byte when 0), COUNT of them collected (default 0), "
     "level FILTER (default all)",
     ParseDebuggerHeader},
    {"--uart", "N",
     "an emulated UART at I/O port 0x3F8 whose transmitter shows ready at the Nth status read after "
     "each byte (0: never); without it the port reads all ones",
     [](RunOptions& o, const char* v, std::string* error) {
       o.scenario.uart = true;
       return ParseNumber(v, 0, kU32, &o.scenario.uartReadyAfter, error);
     }},
};

}  // namespace

void PrintRunUsage(FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [options]\n", program);
  std::fprintf(out,
               "Runs DriverEntryPoint on the emulated platform and prints the port 0x80/0xE0 record and the "
               "published HSTI tables.\n");
  for (const Flag& f : kFlags) {
    std::string name = f.name;
    if (f.argument != nullptr) name += std::string(" ") + f.argument;
    std::fprintf(out, "  %-20s %s\n", name.c_str(), f.help);
  }
  std::fprintf(
      out,
      "Numbers are decimal, or hex after 0x. Exit status: 0 done, 1 an entry returned an error (a "
      "second image's EFI_ALREADY_STARTED excepted) or --table-out found no table, 2 bad command line, "
      "3 the budget ran out, 4 the failure --fail asked for never came.\n");
}

bool ParseRunOptions(int argc, char** argv, RunOptions& options, FILE* err) {
  std::vector<const Flag*> seen;
  for (int i = 1; i < argc; i++) {
    const char* arg = std::strcmp(argv[i], "-h") == 0 ? "--help" : argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (std::strcmp(arg, f.name) == 0) flag = &f;
    }
    if (flag == nullptr) {
      std::fprintf(err, "hsti-run: unknown option %s\n", argv[i]);
      return false;
    }
    // The last of two values would win without a word.
    for (const Flag* before : seen) {
      if (before == flag && !flag->repeatable) {
        std::fprintf(err, "hsti-run: %s given twice\n", flag->name);
        return false;
      }
    }
    seen.push_back(flag);
    const char* value = nullptr;
    if (flag->argument != nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(err, "hsti-run: %s needs %s\n", flag->name, flag->argument);
        return false;
      }
      value = argv[++i];
    }
    std::string error;
    if (!flag->apply(options, value, &error)) {
      std::fprintf(err, "hsti-run: %s %s: %s\n", flag->name, value != nullptr ? value : "", error.c_str());
      return false;
    }
  }
  return true;
}

void ApplyScenario(const Scenario& s, emu::Platform& platform) {
  EmuCoprocSetAnswer(static_cast<uint32_t>(s.coprocStatus), static_cast<uint32_t>(s.coprocState));
  // Recovery state 2 (bit 30 set, bit 29 clear) from the first read on.
  if (s.recovery) EmuCoprocSetRecoveryState(2, 0);
  if (s.noBase) EmuCoprocSetBase(0, 0);
  if (s.readyAfter != 0) EmuCoprocSetReadyAfter(static_cast<uint32_t>(s.readyAfter));
  if (s.neverReady) EmuCoprocSetNeverReady(true);
  if (s.neverFinishes) EmuCoprocSetNeverFinish(true);
  if (s.ap) MachineSetMsr(kApicBaseMsr, MachinePeekMsr(kApicBaseMsr) & ~kApicBaseBsp);
  if (s.releaseStops) MachineSetDebuggerAnswer(1);
  EmuFabricSetTopology(static_cast<unsigned>(s.sockets), static_cast<unsigned>(s.dies));
  EmuFabricSetTopOfMemory(s.lowTop, s.highTop);
  for (const auto& [msr, value] : s.msrs) MachineSetMsr(msr, value);
  if (s.tscStep != 1) MachineSetTsc(0, s.tscStep);
  if (s.dr2.given) MachineSetDr(2, s.dr2.value);
  if (s.dr3.given) MachineSetDr(3, s.dr3.value);
  if (s.dr7.given) MachineSetDr(7, s.dr7.value);
  if (s.cr4.given) MachineSetCr4(s.cr4.value);
  if (s.uart) {
    static EmuUart uart;
    if (UartAttachIo(&uart, kSerialPort)) UartSetReadyAfter(&uart, static_cast<uint32_t>(s.uartReadyAfter));
  }
  if (!s.heapHobs.empty() || s.debuggerHeader) {
    emu::HobBuilder hobs;
    for (const auto& [handle, size] : s.heapHobs) hobs.AddHeapHob(handle, std::vector<uint8_t>(size, 0));
    if (s.debuggerHeader) {
      // Signature at 0, Capacity at 6, Count at 8, Enabled at 10, Buffered
      // at 18, Filter at 24; the collected text from byte 513 on, with room
      // for Data[0] when the capacity is 0, as the debugger side provides.
      std::vector<uint8_t> header(kDebuggerDataOffset + (s.debuggerCapacity == 0 ? 1 : s.debuggerCapacity),
                                  0);
      const auto put = [&](size_t at, uint64_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; i++) header[at + i] = static_cast<uint8_t>(value >> (8 * i));
      };
      put(0, kDebuggerHeaderSignature, 4);
      put(6, s.debuggerCapacity, 2);
      put(8, s.debuggerCount, 2);
      put(10, s.debuggerEnabled ? 1 : 0, 1);
      put(18, s.debuggerBuffered ? 1 : 0, 1);
      put(24, s.debuggerFilter, 8);
      hobs.AddHeapHob(kDebuggerHeaderHandle, header);
    }
    platform.firmware().InstallHobList(hobs.Bytes());
  }
}

EntryRun RunEntry(const Scenario& s, emu::Platform& platform, const std::function<EFI_STATUS()>& entry) {
  emu::Firmware& fw = platform.firmware();
  EntryRun run;
  run.logFrom = MachineLogCount();
  run.messagesFrom = emu::DebugMessages().size();
  if (s.fail && s.failNth == 0) fw.FailAlways(s.failService, standard::kOutOfResources);
  if (s.fail && s.failNth != 0) fw.FailCall(s.failService, s.failNth);
  const uint64_t injectedBefore = fw.InjectedFailureCount();
  const uint64_t callsBefore = s.fail ? fw.CallCount(s.failService) : 0;
  run.returned = platform.RunBudgeted(s.budget, [&] { run.status = entry(); });
  run.injected = fw.InjectedFailureCount() - injectedBefore;
  run.serviceCalls = s.fail ? fw.CallCount(s.failService) - callsBefore : 0;
  fw.ClearFailures();
  run.logTo = MachineLogCount();
  return run;
}

std::vector<PublishedTable> CollectTables(emu::Firmware& fw) {
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  std::vector<PublishedTable> tables;
  for (EFI_HANDLE handle : fw.HandlesWith(standard::kAdapterInformationProtocolGuid<EFI_GUID>)) {
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(
        fw.Interface(handle, standard::kAdapterInformationProtocolGuid<EFI_GUID>));
    EFI_GUID* types = nullptr;
    UINTN count = 0;
    if (standard::IsError(aip->GetSupportedTypes(aip, &types, &count))) continue;
    bool hsti = false;
    for (UINTN i = 0; i < count; i++)
      hsti |= std::memcmp(&types[i], &standard::kHstiInformationTypeGuid<EFI_GUID>, sizeof(EFI_GUID)) == 0;
    bs->FreePool(types);
    if (!hsti) continue;
    void* block = nullptr;
    UINTN size = 0;
    PublishedTable table{
        handle,
        aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size),
        static_cast<uint64_t>(size),
        {}};
    if (!standard::IsError(table.status)) {
      table.bytes.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
      bs->FreePool(block);
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

const char* StatusName(EFI_STATUS s) {
  switch (s) {
    case standard::kSuccess:
      return "EFI_SUCCESS";
    case standard::kInvalidParameter:
      return "EFI_INVALID_PARAMETER";
    case standard::kUnsupported:
      return "EFI_UNSUPPORTED";
    case standard::kDeviceError:
      return "EFI_DEVICE_ERROR";
    case standard::kOutOfResources:
      return "EFI_OUT_OF_RESOURCES";
    case standard::kVolumeCorrupted:
      return "EFI_VOLUME_CORRUPTED";
    case standard::kNotFound:
      return "EFI_NOT_FOUND";
    case standard::kNotStarted:
      return "EFI_NOT_STARTED";
    case standard::kAlreadyStarted:
      return "EFI_ALREADY_STARTED";
    case standard::kAborted:
      return "EFI_ABORTED";
    default:
      return standard::IsError(s) ? "error" : "warning";
  }
}

}  // namespace hsti_tools
