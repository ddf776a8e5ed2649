// hsti-run: starts the driver on the emulated platform as the dispatcher
// would, then prints the record of progress and stop codes on ports 0x80 and
// 0xE0, every published HSTI table (decoded and in hex), the debug text the
// driver sent (print-enabled builds), the pool it left allocated and the heap
// buffer list. Scenario options shape the co-processor, the processor, the
// fabric, the HOB list and the firmware's failures first. Exits 1 when the
// entry point returns an error (a second image's EFI_ALREADY_STARTED is its
// expected answer) or --table-out has nothing to write, 2 on a bad command
// line, 3 when the driver never returned, 4 when the failure asked for with
// --fail never came.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_config.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "entry/entry.h"
#include "harness/port_record.h"
#include "harness/scenario.h"
#include "hsti_version.h"
#include "text/table_text.h"

namespace {

using hsti_tools::EntryRun;

// The program's name without its directory.
const char* ProgramName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
using hsti_tools::RunOptions;

// The tables published so far. Each gets the next index of the run, so
// that the hex lines of all of them together read as one dump; the first
// table found goes to *kept (for --table-out).
int PrintTables(const RunOptions& options, emu::Firmware& fw, unsigned* nextIndex, hsti_tools::Bytes* kept) {
  int found = 0;
  bool first = true;
  for (const hsti_tools::PublishedTable& t : hsti_tools::CollectTables(fw)) {
    const unsigned index = (*nextIndex)++;
    std::printf("TABLE %u: %" PRIu64 " bytes, on handle %p\n", index, t.size, t.handle);
    if (standard::IsError(t.status)) {
      std::printf("  GetInformation: %s (0x%" PRIx64 ")\n", hsti_tools::StatusName(t.status), t.status);
      continue;
    }
    found++;
    if (first) *kept = t.bytes;
    first = false;
    if (options.decoded) {
      std::fputs(hsti_tools::ValidText(t.bytes, "  ", true).c_str(), stdout);
      std::fputs(hsti_tools::DecodedTableText(t.bytes, "  ").c_str(), stdout);
      if (hsti_tools::BrokenTableRule(t.bytes).empty()) {
        std::string verdict;
        hsti_tools::TableVerdict(t.bytes, "  ", &verdict);
        std::fputs(verdict.c_str(), stdout);
      }
    }
    if (options.hex) std::fputs(hsti_tools::HexTableText(t.bytes, index, "  ").c_str(), stdout);
  }
  if (found == 0) std::printf("no HSTI table published\n");
  return found;
}

// Writes the table raw; false (with the reason on standard error) when it
// cannot.
bool WriteTable(const char* program, const std::string& path, const hsti_tools::Bytes& table, bool any) {
  std::fflush(stdout);  // the run's record first, where both outputs meet
  if (!any) {
    std::fprintf(stderr, "%s: --table-out: no HSTI table published, %s not written\n", program, path.c_str());
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(table.data(), 1, table.size(), f) == table.size();
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "%s: --table-out: cannot write %s: %s\n", program, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::printf("table written to %s (%zu bytes)\n", path.c_str(), table.size());
  return true;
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

// The buffers of the published heap list, walked with a bound: a list that
// does not lead back to its head within the bound is reported, not followed
// further.
void PrintHeapList(emu::Firmware& fw) {
  constexpr size_t kMaxNodes = 4096;
  // The heap list protocol: a revision, then the list head (its forward link
  // at 8). Each buffer: forward link at 0, then the 16-byte header with the
  // handle at 20, the size at 24, persistence at 28 and valid at 29.
  constexpr size_t kListHead = 8;
  const auto link = [](const uint8_t* node) {
    const uint8_t* next = nullptr;
    std::memcpy(&next, node, sizeof next);
    return next;
  };
  const auto u32 = [](const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (EFI_HANDLE handle : fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>)) {
    const auto* list =
        static_cast<const uint8_t*>(fw.Interface(handle, standard::kHeapListProtocolGuid<EFI_GUID>));
    if (list == nullptr) continue;
    std::printf("heap list on handle %p:\n", handle);
    const uint8_t* head = list + kListHead;
    const uint8_t* node = link(head);
    size_t n = 0;
    for (; node != nullptr && node != head && n < kMaxNodes; node = link(node), n++)
      std::printf("  buffer 0x%08" PRIX32 ": %" PRIu32 " bytes, persistence %u, valid %u\n", u32(node + 20),
                  u32(node + 24), static_cast<unsigned>(node[28]), static_cast<unsigned>(node[29]));
    if (n == 0 && node == head) std::printf("  (empty)\n");
    if (node != head) std::printf("  (the list does not lead back to its head; walk stopped)\n");
  }
}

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

// One entry, then its debug text, its port record and its result.
EntryRun RunAndReport(const RunOptions& options, emu::Platform& platform, const char* what,
                      const std::function<EFI_STATUS()>& entry, bool* failureMissing) {
  const hsti_tools::Scenario& scenario = options.scenario;
  const EntryRun run = hsti_tools::RunEntry(scenario, platform, entry);
  PrintDebugText(run.messagesFrom);
  const hsti_tools::PortRecord record = hsti_tools::ReadPortRecord(run.logFrom, run.logTo);
  std::fputs(hsti_tools::PortRecordText(record).c_str(), stdout);
  if (options.verbose && MachineLogDropped() != 0) {
    std::printf("(the access record is full: %" PRIu64 " later accesses are not in it)\n",
                MachineLogDropped());
  }
  if (run.returned) {
    std::printf("%s returned %s (0x%" PRIx64 ")\n", what, hsti_tools::StatusName(run.status), run.status);
  } else {
    std::printf("%s did not return within %" PRIu64 " machine accesses\n", what, scenario.budget);
    std::fputs(hsti_tools::WhereItWaitedText(record).c_str(), stdout);
  }
  if (scenario.fail && run.injected == 0) {
    const char* name = emu::ServiceName(scenario.failService);
    if (scenario.failNth == 0) {
      std::printf("--fail %s: the failure never came: %s made no call of it\n", name, what);
    } else {
      std::printf("--fail %s:%" PRIu64 ": the failure never came: %s made %" PRIu64 " call(s) of it\n", name,
                  scenario.failNth, what, run.serviceCalls);
    }
    *failureMissing = true;
  }
  return run;
}

// A bad command line: one line on standard error, what was wrong and where
// the usage is; exit status 2.
int UsageError(const char* program, std::string why) {
  while (!why.empty() && why.back() == '\n') why.pop_back();
  const std::string prefix = "hsti-run: ";  // the scenario parser's words name hsti-run
  if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
  if (why.empty()) why = "a bad command line";
  std::fprintf(stderr, "%s: %s (%s --help shows the usage)\n", program, why.c_str(), program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = ProgramName(argv[0]);
  RunOptions options;
  // The parser's message, caught to end its line with the pointer to --help.
  char* said = nullptr;
  size_t saidSize = 0;
  FILE* capture = open_memstream(&said, &saidSize);
  if (capture == nullptr) return UsageError(program, "cannot hold the command line's message");
  const bool parsed = hsti_tools::ParseRunOptions(argc, argv, options, capture);
  std::fclose(capture);
  const std::string why(said != nullptr ? said : "", saidSize);
  std::free(said);
  if (!parsed) return UsageError(program, why);
  if (options.help) {
    hsti_tools::PrintRunUsage(stdout, program);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", program, HSTI_VERSION);
    return 0;
  }
  if (!options.hex && !options.decoded)
    return UsageError(program, "--no-hex and --hex-only together leave nothing of a table to print");
  const hsti_tools::Scenario& scenario = options.scenario;

  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  hsti_tools::ApplyScenario(scenario, platform);

  const uint64_t mark = fw.AllocationCount();
  bool failureMissing = false;
  const EntryRun first = RunAndReport(
      options, platform, "DriverEntryPoint",
      [&] { return fw.StartImage(DriverEntryPoint, platform.imageHandle()); }, &failureMissing);
  if (!first.returned) return 3;
  bool failed = standard::IsError(first.status);

  unsigned nextIndex = 0;
  hsti_tools::Bytes kept;
  if (scenario.secondImage) {
    std::printf("tables after the first image:\n");
    PrintTables(options, fw, &nextIndex, &kept);
    if (scenario.secondStateGiven) {
      EmuCoprocSetAnswer(static_cast<uint32_t>(scenario.coprocStatus),
                         static_cast<uint32_t>(scenario.secondState));
    }
    std::printf("\nsecond image:\n");
    emu::DriverImage second(kImageVariant);
    const EntryRun run = RunAndReport(
        options, platform, "the second image's DriverEntryPoint", [&] { return second.Start(); },
        &failureMissing);
    if (!run.returned) return 3;
    // The dispatcher unloads an image whose entry failed; whatever the
    // first image and the firmware keep must not lead into it.
    if (standard::IsError(run.status)) second.Unload();
    failed |= standard::IsError(run.status) && run.status != standard::kAlreadyStarted;
    std::printf("tables after the second image:\n");
  }
  const int found = PrintTables(options, fw, &nextIndex, &kept);
  PrintPool(fw, mark);
  PrintHeapList(fw);
  if (!options.tableOut.empty()) failed |= !WriteTable(program, options.tableOut, kept, found != 0);
  if (failed) return 1;
  return failureMissing ? 4 : 0;
}
