// The fault sweep: the whole entry, the two S3 callbacks and the Adapter
// Information operations run again and again, with the 1st, 2nd, ... call of
// one firmware service failing, until a run meets no injected failure. Each
// case is a service that its path really calls: a case whose first run
// injects nothing fails. Every run is made twice:
// - with a debugger that releases every fatal stop: the run must end with a
//   status its operation may give, keep in pool only the records meant to
//   stay, and leave a published state that reads back whole;
// - with no debugger: a run that showed a stop when released must hold the
//   machine at that stop and never return, any other run must return.
// The stops a case shows over the whole sweep are stated as its own list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/services.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "entry/entry.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"
#include "tests/hsti/hsti_test_util.h"
#include "tests/support/access.h"
#include "tests/support/stop.h"

namespace {

using emu::Service;
using hsti_test::Bytes;

constexpr int kMaxRuns = 200;
// Accesses a run may take: a whole entry takes far fewer, a held stop spins
// past it.
constexpr uint64_t kRunBudget = 1'000'000;

enum class Path { DriverEntry, S3Callbacks, AdapterInformation };

struct Case {
  Path path;
  Service service;
  const char* name;
  // Every stop code the sweep shows, each in some run.
  std::vector<uint32_t> stops;
  // DriverEntry: a table with the driver's role and ID is published before
  // the start, so that the entry fails with EFI_ALREADY_STARTED and tears
  // its start-up down.
  bool alreadyPublished = false;
};

const Case kCases[] = {
    {Path::DriverEntry, Service::AllocatePool, "AllocatePool", {0x90875}},
    {Path::DriverEntry, Service::InstallProtocolInterface, "InstallProtocolInterface", {0x70268}},
    {Path::DriverEntry, Service::InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces", {}},
    {Path::DriverEntry, Service::LocateHandleBuffer, "LocateHandleBuffer", {}},
    {Path::DriverEntry, Service::HandleProtocol, "HandleProtocol", {}},
    {Path::DriverEntry, Service::CreateEvent, "CreateEvent", {0x90898}},
    {Path::DriverEntry, Service::CreateEventEx, "CreateEventEx", {0x90915}},
    {Path::DriverEntry, Service::CloseEvent, "CloseEvent", {0x90941, 0x90946}, true},
    {Path::DriverEntry, Service::LocateProtocol, "LocateProtocol", {0x90860}},
    {Path::S3Callbacks, Service::CloseEvent, "CloseEvent", {}},
    {Path::S3Callbacks, Service::LocateProtocol, "LocateProtocol", {0x90835}},
    {Path::S3Callbacks, Service::SmmCommunicate, "SmmCommunicate", {}},
    {Path::AdapterInformation, Service::AllocatePool, "AllocatePool", {}},
    {Path::AdapterInformation,
     Service::InstallMultipleProtocolInterfaces,
     "InstallMultipleProtocolInterfaces",
     {}},
    {Path::AdapterInformation, Service::LocateHandleBuffer, "LocateHandleBuffer", {}},
    {Path::AdapterInformation, Service::HandleProtocol, "HandleProtocol", {}},
};

std::vector<Case> CasesOf(Path path) {
  std::vector<Case> out;
  for (const Case& c : kCases)
    if (c.path == path) out.push_back(c);
  return out;
}

// The platform's table as the builder publishes it with the co-processor's
// answer of this machine: taken from a run without failures.
Bytes ReferenceTable() {
  emu::Platform p;
  support::AttachReleasingDebugger();
  EXPECT_EQ(p.firmware().StartImage(DriverEntryPoint, p.imageHandle()), standard::kSuccess);
  auto aips = hsti_test::AdapterInfos(p.firmware());
  EXPECT_EQ(aips.size(), 1u);
  return aips.empty() ? Bytes{} : hsti_test::ReadTable(aips[0]);
}

// The pool blocks that may stay: the S3 record, every instance and its
// table, the nodes of the published heap list.
std::set<const void*> KeptRecords(emu::Firmware& fw) {
  std::set<const void*> kept;
  if (mQelS3LibPrivateData != nullptr) kept.insert(mQelS3LibPrivateData);
  for (EFI_ADAPTER_INFORMATION_PROTOCOL* aip : hsti_test::AdapterInfos(fw)) {
    HstiInstance* instance = hsti_test::InstanceOf(aip);
    kept.insert(instance);
    kept.insert(instance->Table);
  }
  for (EFI_HANDLE h : fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>)) {
    auto* list = static_cast<HeapListProtocol*>(fw.Interface(h, standard::kHeapListProtocolGuid<EFI_GUID>));
    for (LIST_ENTRY* l = list->ListHead.ForwardLink; l != &list->ListHead; l = l->ForwardLink) kept.insert(l);
  }
  return kept;
}

void ExpectOnlyKept(emu::Firmware& fw, uint64_t since, const std::set<const void*>& allowed) {
  EXPECT_EQ(fw.BadFreeCount(), 0u);
  for (const emu::PoolBlock& b : fw.LivePoolSince(since)) {
    EXPECT_TRUE(allowed.count(b.address) != 0)
        << "left allocated: " << b.size << " bytes, serial " << b.serial;
  }
}

// At ready-to-boot the S3 save table that another driver stored in the
// record at token 296 goes to SMM once: one close message naming the record.
void ExpectTableClosedOnce(emu::Firmware& fw) {
  auto* record = reinterpret_cast<QelS3LibPrivateData*>(fw.Pcd64(296));
  ASSERT_NE(record, nullptr) << "no record at token 296";
  uint8_t* table = emu::NewS3SaveTable(fw, emu::S3SaveTableLayout{});
  ASSERT_NE(table, nullptr);
  record->Table = reinterpret_cast<QelS3SaveTable*>(table);
  std::vector<uint8_t> comm(64, 0xCC);
  fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm.data()));
  fw.InstallSmmCommunication();
  const size_t before = fw.SmmMessages().size();
  fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
  ASSERT_EQ(fw.SmmMessages().size() - before, 1u) << "close messages at ready-to-boot";
  uint64_t named = 0;
  std::memcpy(&named, fw.SmmMessages().back().bytes.data() + 32, sizeof named);
  EXPECT_EQ(named, reinterpret_cast<uint64_t>(record));
  EXPECT_EQ(record->TableClosed, 1);
  fw.SetPcd64(297, 0);
}

enum class Stops { Released, Held };

struct Outcome {
  bool injected = false;
  bool returned = false;
  std::vector<uint32_t> stops;  // shown while the swept operation ran
};

// Arms the debugger for `mode`, fails the nth call of the service and runs
// `act` under the run budget.
template <class Act>
Outcome Run(emu::Platform& p, Service service, int n, Stops mode, Act act) {
  if (mode == Stops::Released)
    support::AttachReleasingDebugger();
  else
    MachineSetDebuggerAnswer(0);
  const size_t from = MachineLogCount();
  p.firmware().FailCall(service, static_cast<uint64_t>(n));
  Outcome out;
  out.returned = p.RunBudgeted(kRunBudget, act);
  out.injected = p.firmware().InjectedFailureCount() != 0;
  out.stops = support::StopsShown(from);
  p.firmware().ClearFailures();
  if (mode == Stops::Released) {
    EXPECT_TRUE(out.returned) << "a run with every stop released did not return";
  }
  return out;
}

std::string Codes(const std::vector<uint32_t>& codes) {
  std::string s = "{";
  for (uint32_t c : codes) {
    char text[16];
    std::snprintf(text, sizeof text, "%s0x%X", s.size() > 1 ? ", " : "", c);
    s += text;
  }
  return s + "}";
}

// Runs `run` with the nth call of the service failing, n = 1, 2, ... until
// a run sees no injected failure; each n released, then held.
template <class RunFn>
void Sweep(const Case& c, RunFn run) {
  std::set<uint32_t> seen;
  for (int n = 1; n <= kMaxRuns; n++) {
    SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(n) + " fails");
    const Outcome released = run(n, Stops::Released);
    if (::testing::Test::HasFatalFailure()) return;
    if (!released.injected) {
      if (n == 1) ADD_FAILURE() << c.name << " is never called on this path: the case injected nothing";
      EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.end()), c.stops) << "stops shown over the sweep";
      return;
    }
    seen.insert(released.stops.begin(), released.stops.end());
    const Outcome held = run(n, Stops::Held);
    if (released.stops.empty()) {
      EXPECT_TRUE(held.returned) << "no stop when released, yet held it did not return";
      EXPECT_EQ(Codes(held.stops), "{}");
    } else {
      EXPECT_FALSE(held.returned) << "stop " << Codes(released.stops) << " returned without a debugger";
      EXPECT_EQ(Codes(held.stops), Codes({released.stops.front()})) << "the stop that holds the machine";
    }
  }
  ADD_FAILURE() << "still injecting after " << kMaxRuns << " runs";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool Shown(const std::vector<uint32_t>& stops, uint32_t code) {
  return std::find(stops.begin(), stops.end(), code) != stops.end();
}

// The entry either publishes the whole table and succeeds, or fails with
// nothing published, its events closed, the heap list withdrawn and the S3
// record it created given back: a driver that starts next closes the S3 save
// table at ready-to-boot, once.
Outcome DriverEntryRun(const Case& c, const Bytes& reference, int n, Stops mode) {
  emu::Platform p;
  emu::Firmware& fw = p.firmware();
  if (c.alreadyPublished) {
    EXPECT_EQ(HstiSetTable(reference.data(), reference.size()), standard::kSuccess);
  }
  const size_t published = hsti_test::AdapterInfos(fw).size();
  EFI_STATUS status = standard::kAborted;
  const Outcome out =
      Run(p, c.service, n, mode, [&] { status = fw.StartImage(DriverEntryPoint, p.imageHandle()); });
  if (mode == Stops::Held || !out.returned) return out;

  auto aips = hsti_test::AdapterInfos(fw);
  if (status == standard::kSuccess) {
    EXPECT_FALSE(c.alreadyPublished);
    EXPECT_EQ(aips.size(), 1u);
    for (auto* aip : aips) {
      const Bytes table = hsti_test::ReadTable(aip);
      EXPECT_TRUE(HstiCheckTable(table.data(), table.size()));
      EXPECT_EQ(table, reference);
    }
    ExpectOnlyKept(fw, 0, KeptRecords(fw));
    if (out.stops.empty()) ExpectTableClosedOnce(fw);
    return out;
  }

  EXPECT_EQ(status, c.alreadyPublished ? standard::kAlreadyStarted : standard::kOutOfResources);
  EXPECT_EQ(aips.size(), published) << "half-installed instance after a failed entry";
  EXPECT_TRUE(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
  // A released close stop leaves its event open, and the record with it.
  const bool closeFailed = Shown(out.stops, 0x90941) || Shown(out.stops, 0x90946);
  EXPECT_EQ(fw.OpenEventCount(), closeFailed ? 1u : 0u);
  if (closeFailed) {
    EXPECT_NE(mQelS3LibPrivateData, nullptr);
    EXPECT_EQ(fw.Pcd64(296), reinterpret_cast<uint64_t>(mQelS3LibPrivateData));
  } else {
    EXPECT_EQ(fw.Pcd64(296), 0u) << "the record this entry created is still published";
    EXPECT_EQ(mQelS3LibPrivateData, nullptr);
  }
  ExpectOnlyKept(fw, 0, KeptRecords(fw));
  if (!closeFailed && !c.alreadyPublished) {
    emu::DriverImage next;
    EXPECT_EQ(next.Start(), standard::kSuccess);
    ExpectTableClosedOnce(fw);
  }
  return out;
}

// A valid S3 save table stored by another driver: closed and handed over
// once at ready-to-boot, whatever fails on the way; a second ready-to-boot
// never hands it over again or frees it twice.
Outcome S3CallbacksRun(const Case& c, int n, Stops mode) {
  emu::Platform p;
  emu::Firmware& fw = p.firmware();
  support::AttachReleasingDebugger();
  EXPECT_EQ(fw.StartImage(DriverEntryPoint, p.imageHandle()), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  const emu::S3SaveTableLayout layout;
  uint8_t* table = emu::NewS3SaveTable(fw, layout);
  if (record == nullptr || table == nullptr) {
    ADD_FAILURE() << "no S3 record after the entry, or no pool for the S3 save table";
    return {};
  }
  record->Table = reinterpret_cast<QelS3SaveTable*>(table);
  std::vector<uint8_t> comm(64, 0xCC);
  fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm.data()));
  fw.InstallSmmCommunication();
  const uint64_t mark = fw.AllocationCount();
  const uint64_t communicated = fw.CallCount(Service::SmmCommunicate);

  const Outcome out = Run(p, c.service, n, mode, [&] {
    fw.InstallReadyToLock();
    fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
    fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
  });
  if (mode == Stops::Held || !out.returned) return out;

  // Handed over: Communicate was called, whatever it answered.
  const uint64_t handedOver = fw.CallCount(Service::SmmCommunicate) - communicated;
  EXPECT_LE(handedOver, 1u);
  EXPECT_EQ(record->TableClosed, handedOver == 1 ? 1 : 0);
  EXPECT_EQ(fw.IsLive(table), handedOver == 0) << "a table handed over is freed, one kept back is not";
  if (fw.IsLive(table)) {
    uint16_t mark16;
    std::memcpy(&mark16, table + layout.closeOffset, 2);
    EXPECT_EQ(mark16, 0xFFFF);
  }
  if (c.service != Service::LocateProtocol) {
    EXPECT_EQ(record->BootScriptLocked, 1);
    EXPECT_EQ(handedOver, 1u);
  }
  for (const emu::SmmMessage& m : fw.SmmMessages()) {
    QelS3SaveCloseMessage message;
    std::memcpy(&message, m.bytes.data(), sizeof(message));
    EXPECT_EQ(message.PrivateData, reinterpret_cast<uint64_t>(record));
  }
  ExpectOnlyKept(fw, mark, {});
  return out;
}

// The instance's operations: each either succeeds or fails with its status,
// and the instance keeps a whole table, the old one or the new one.
struct AdapterInformationTables {
  std::vector<CHAR16> id = hsti_test::Id16(hsti_test::kPlatformId);
  Bytes original = hsti_test::MakeTable(1, hsti_test::kPlatformId);
  Bytes larger = hsti_test::MakeTable(1, hsti_test::kPlatformId, 6, 900 - 542);
  Bytes other = hsti_test::MakeTable(2, hsti_test::kPlatformId);
};

Outcome AdapterInformationRun(const Case& c, const AdapterInformationTables& t, int n, Stops mode) {
  emu::Platform p;
  emu::Firmware& fw = p.firmware();
  EXPECT_EQ(HstiSetTable(t.original.data(), t.original.size()), standard::kSuccess);
  EFI_ADAPTER_INFORMATION_PROTOCOL* aip = hsti_test::AdapterInfos(fw).at(0);
  const uint64_t mark = fw.AllocationCount();
  const void* oldTable = hsti_test::InstanceOf(aip)->Table;
  const uint64_t oldSerial = fw.Block(oldTable)->serial;

  EFI_STATUS supported = standard::kAborted, information = standard::kAborted, replaced = standard::kAborted;
  EFI_STATUS verified = standard::kAborted, second = standard::kAborted;
  EFI_GUID* types = reinterpret_cast<EFI_GUID*>(1);
  UINTN count = 7;
  void* block = reinterpret_cast<void*>(1);
  UINTN size = 7;
  bool secondMetTheFailure = false;
  const Outcome out = Run(p, c.service, n, mode, [&] {
    supported = aip->GetSupportedTypes(aip, &types, &count);
    information = aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size);
    replaced = aip->SetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>,
                                   const_cast<uint8_t*>(t.larger.data()), t.larger.size());
    verified = HstiSetFeaturesVerified(1, t.id.data(), 4, 0x80);
    // A table of another role gets an instance of its own; it is refused,
    // with the injected status, only when the failure met one of its calls.
    const uint64_t injectedBefore = fw.InjectedFailureCount();
    second = HstiSetTable(t.other.data(), t.other.size());
    secondMetTheFailure = fw.InjectedFailureCount() != injectedBefore;
  });
  if (mode == Stops::Held || !out.returned) return out;

  if (supported == standard::kSuccess) {
    EXPECT_EQ(count, 1u);
    hsti_test::Free(types);
  } else {
    EXPECT_EQ(supported, standard::kOutOfResources);
    EXPECT_EQ(types, nullptr);
    EXPECT_EQ(count, 7u);
  }
  if (information == standard::kSuccess) {
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size), t.original);
    hsti_test::Free(block);
  } else {
    EXPECT_EQ(information, standard::kOutOfResources);
    EXPECT_EQ(block, nullptr);
  }
  EXPECT_TRUE(replaced == standard::kSuccess || replaced == standard::kOutOfResources) << replaced;
  // SetInformation takes a copy of the block it checks, so pool can fail it.
  EXPECT_TRUE(verified == standard::kSuccess || verified == standard::kNotStarted ||
              verified == standard::kOutOfResources)
      << verified;
  EXPECT_TRUE(second == standard::kSuccess || (secondMetTheFailure && second == standard::kOutOfResources))
      << second;

  Bytes expected = replaced == standard::kSuccess ? t.larger : t.original;
  if (verified == standard::kSuccess) expected[524 + 12 + 4] |= 0x80;
  EXPECT_EQ(hsti_test::ReadTable(aip), expected);
  auto aips = hsti_test::AdapterInfos(fw);
  EXPECT_EQ(aips.size(), second == standard::kSuccess ? 2u : 1u) << "half-installed instance";
  for (auto* a : aips) {
    const Bytes table = hsti_test::ReadTable(a);
    EXPECT_TRUE(HstiCheckTable(table.data(), table.size()));
    EXPECT_LE(hsti_test::InstanceOf(a)->TableSize, hsti_test::InstanceOf(a)->TableCapacity);
  }
  // The old table goes when a larger one replaced it, and only then.
  const emu::PoolBlock* old = fw.Block(oldTable);
  EXPECT_EQ(old != nullptr && old->serial == oldSerial, replaced != standard::kSuccess);
  ExpectOnlyKept(fw, mark, KeptRecords(fw));
  return out;
}

class FaultSweep : public ::testing::TestWithParam<Case> {};

TEST_P(FaultSweep, EveryCall) {
  const Case& c = GetParam();
  switch (c.path) {
    case Path::DriverEntry: {
      const Bytes reference = ReferenceTable();
      ASSERT_EQ(reference.size(), standard::kPlatformTableSize);
      Sweep(c, [&](int n, Stops mode) { return DriverEntryRun(c, reference, n, mode); });
      break;
    }
    case Path::S3Callbacks:
      Sweep(c, [&](int n, Stops mode) { return S3CallbacksRun(c, n, mode); });
      break;
    case Path::AdapterInformation: {
      const AdapterInformationTables tables;
      Sweep(c, [&](int n, Stops mode) { return AdapterInformationRun(c, tables, n, mode); });
      break;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(DriverEntry, FaultSweep, ::testing::ValuesIn(CasesOf(Path::DriverEntry)), CaseName);
INSTANTIATE_TEST_SUITE_P(S3Callbacks, FaultSweep, ::testing::ValuesIn(CasesOf(Path::S3Callbacks)), CaseName);
INSTANTIATE_TEST_SUITE_P(AdapterInformation, FaultSweep,
                         ::testing::ValuesIn(CasesOf(Path::AdapterInformation)), CaseName);

}  // namespace
