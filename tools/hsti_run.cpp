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
#include <string>
#include <vector>

#include "debug/debug_config.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "entry/entry.h"
#include "heap/heap.h"
#include "tools/port_record.h"
#include "tools/scenario.h"
#include "tools/table_text.h"

namespace {

using hsti_tools::EntryRun;
using hsti_tools::RunOptions;

int PrintTables(const RunOptions& options, emu::Firmware& fw) {
  int found = 0;
  for (const hsti_tools::PublishedTable& t : hsti_tools::CollectTables(fw)) {
    std::printf("HSTI table on handle %p (%" PRIu64 " bytes)\n", t.handle, t.size);
    if (EFI_ERROR(t.status)) {
      std::printf("  GetInformation: %s (0x%" PRIx64 ")\n", hsti_tools::StatusName(t.status), t.status);
      continue;
    }
    found++;
    if (options.decoded) std::fputs(hsti_tools::DecodedTableText(t.bytes).c_str(), stdout);
    if (options.hex) std::fputs(hsti_tools::HexTableText(t.bytes).c_str(), stdout);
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
                      const std::function<EFI_STATUS()>& entry) {
  const EntryRun run = hsti_tools::RunEntry(options.scenario, platform, entry);
  PrintDebugText(run.messagesFrom);
  const hsti_tools::PortRecord record = hsti_tools::ReadPortRecord(run.logFrom, run.logTo);
  std::fputs(hsti_tools::PortRecordText(record).c_str(), stdout);
  if (MachineLogDropped() != 0) {
    std::printf("(the access record is full: %" PRIu64 " later accesses are not in it)\n",
                MachineLogDropped());
  }
  if (run.returned) {
    std::printf("%s returned %s (0x%" PRIx64 ")\n", what, hsti_tools::StatusName(run.status), run.status);
  } else {
    std::printf("%s did not return within %" PRIu64 " machine accesses\n", what, options.scenario.budget);
    std::fputs(hsti_tools::WhereItWaitedText(record).c_str(), stdout);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  if (!hsti_tools::ParseRunOptions(argc, argv, options, stderr)) {
    hsti_tools::PrintRunUsage(stderr, argv[0]);
    return 2;
  }
  if (options.help) {
    hsti_tools::PrintRunUsage(stdout, argv[0]);
    return 0;
  }
  const hsti_tools::Scenario& scenario = options.scenario;

  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  hsti_tools::ApplyScenario(scenario, platform);

  const uint64_t mark = fw.AllocationCount();
  const EntryRun first = RunAndReport(options, platform, "DriverEntryPoint", [&] {
    return fw.StartImage(DriverEntryPoint, platform.imageHandle());
  });
  if (!first.returned) return 3;
  bool failed = EFI_ERROR(first.status);

  if (scenario.secondImage) {
    std::printf("tables after the first image:\n");
    PrintTables(options, fw);
    if (scenario.secondStateGiven) {
      EmuCoprocSetAnswer(static_cast<uint32_t>(scenario.coprocStatus),
                         static_cast<uint32_t>(scenario.secondState));
    }
    std::printf("\nsecond image:\n");
    emu::DriverImage second(kImageVariant);
    const EntryRun run = RunAndReport(options, platform, "the second image's DriverEntryPoint",
                                      [&] { return second.Start(); });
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
