// The scenario of a run on the emulated platform: the record of what the
// co-processor, the processor, the fabric, the HOB list and the firmware's
// failures look like; the command-line options that fill it; setting the
// platform up from it; running one entry under its budget; and collecting
// what the entry left behind. Any harness may run the same scenarios with
// its own driver image: the entry to run is passed in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "emu/firmware.h"
#include "emu/platform.h"

namespace hsti_tools {

struct Scenario {
  uint64_t budget = 50000000;  // machine accesses each entry may make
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
  // Processor state at the start: model-specific registers (number, value,
  // in order, over the defaults), the time-stamp counter's step per read,
  // and DR2, DR3, DR7 and CR4 where given.
  std::vector<std::pair<uint32_t, uint64_t>> msrs;
  uint64_t tscStep = 1;
  struct Register {
    bool given = false;
    uint64_t value = 0;
  };
  Register dr2, dr3, dr7, cr4;
  // A debugger's header in heap buffer 0xA019, given as a heap HOB.
  bool debuggerHeader = false;
  bool debuggerEnabled = true;
  bool debuggerBuffered = false;
  uint64_t debuggerCapacity = 64;
  uint64_t debuggerCount = 0;
  uint64_t debuggerFilter = UINT64_MAX;
  // An emulated UART at I/O port 0x3F8 whose status bits show at the nth
  // status read after each transmit (0: never); none attached when absent.
  bool uart = false;
  uint64_t uartReadyAfter = 1;
};

// hsti-run's command line: what to print and the scenario.
struct RunOptions {
  bool help = false;
  bool version = false;
  bool decoded = true;
  bool hex = true;
  bool verbose = false;
  std::string tableOut;  // where to write the table, raw; empty for nowhere
  Scenario scenario;
};

// Fills `options` from argv[1..argc); on a bad command line says what was
// wrong on `err` and returns false.
bool ParseRunOptions(int argc, char** argv, RunOptions& options, FILE* err);
void PrintRunUsage(FILE* out, const char* program);

// Sets the emulated platform up for the scenario before the first entry.
void ApplyScenario(const Scenario& scenario, emu::Platform& platform);

struct EntryRun {
  bool returned = false;
  EFI_STATUS status = standard::kSuccess;
  size_t logFrom = 0;  // the entry's accesses in the machine's record
  size_t logTo = 0;
  size_t messagesFrom = 0;    // its debug messages, from this index on
  uint64_t injected = 0;      // injected failures the firmware returned
  uint64_t serviceCalls = 0;  // calls of the service made to fail
};

// One entry under the scenario's budget and injected failure; the
// firmware's injected failures cover only the entry.
EntryRun RunEntry(const Scenario& scenario, emu::Platform& platform,
                  const std::function<EFI_STATUS()>& entry);

struct PublishedTable {
  EFI_HANDLE handle;
  EFI_STATUS status;  // GetInformation's answer
  uint64_t size;      // the size GetInformation reported
  std::vector<uint8_t> bytes;
};

// Every Adapter Information instance that reports the HSTI type, in handle
// order, read through its own GetSupportedTypes and GetInformation.
std::vector<PublishedTable> CollectTables(emu::Firmware& fw);

const char* StatusName(EFI_STATUS status);

}  // namespace hsti_tools
