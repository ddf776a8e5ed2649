// The fault sweep: the whole entry, the two S3 callbacks and the Adapter
// Information operations run again and again, with the 1st, 2nd, ... call of
// one firmware service failing, until a run meets no injected failure. Every
// run must end with a status its operation may give, keep in pool only the
// records meant to stay, and leave a published state that reads back whole.
// Fatal stops on these paths are released by the debugger, so their callers
// go on as they do under an attached debugger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/services.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "entry/entry.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"
#include "tests/hsti/hsti_test_util.h"
#include "tests/support/stop.h"

namespace {

using emu::Service;
using hsti_test::Bytes;

constexpr int kMaxRuns = 200;

struct Case {
  Service service;
  const char* name;
};

const Case kCases[] = {
    {Service::AllocatePool, "AllocatePool"},
    {Service::InstallProtocolInterface, "InstallProtocolInterface"},
    {Service::InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces"},
    {Service::LocateHandleBuffer, "LocateHandleBuffer"},
    {Service::HandleProtocol, "HandleProtocol"},
    {Service::CreateEvent, "CreateEvent"},
    {Service::CreateEventEx, "CreateEventEx"},
    {Service::CloseEvent, "CloseEvent"},
    {Service::LocateProtocol, "LocateProtocol"},
};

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

// Runs `run` with the nth call of the service failing, n = 1, 2, ... until
// a run sees no injected failure. `run` returns whether one was injected.
template <class Run>
void Sweep(const Case& c, Run run) {
  for (int n = 1; n <= kMaxRuns; n++) {
    SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(n) + " fails");
    if (!run(n)) return;
    if (::testing::Test::HasFatalFailure()) return;
  }
  ADD_FAILURE() << "still injecting after " << kMaxRuns << " runs";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultSweep : public ::testing::TestWithParam<Case> {};

// The entry either publishes the whole table and succeeds, or fails with
// nothing published, its events closed and the heap list withdrawn.
TEST_P(FaultSweep, DriverEntry) {
  const Bytes reference = ReferenceTable();
  ASSERT_EQ(reference.size(), 798u);
  Sweep(GetParam(), [&](int n) {
    emu::Platform p;
    emu::Firmware& fw = p.firmware();
    support::AttachReleasingDebugger();
    fw.FailCall(GetParam().service, static_cast<uint64_t>(n));
    const EFI_STATUS status = fw.StartImage(DriverEntryPoint, p.imageHandle());
    const bool injected = fw.InjectedFailureCount() != 0;
    fw.ClearFailures();

    auto aips = hsti_test::AdapterInfos(fw);
    if (status == standard::kSuccess) {
      EXPECT_EQ(aips.size(), 1u);
      for (auto* aip : aips) {
        const Bytes table = hsti_test::ReadTable(aip);
        EXPECT_TRUE(HstiCheckTable(table.data(), table.size()));
        EXPECT_EQ(table, reference);
      }
    } else {
      EXPECT_EQ(status, standard::kOutOfResources);
      EXPECT_TRUE(aips.empty()) << "half-installed instance after a failed entry";
      EXPECT_EQ(fw.OpenEventCount(), 0u);
      EXPECT_TRUE(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
    }
    ExpectOnlyKept(fw, 0, KeptRecords(fw));
    return injected;
  });
}

// A valid S3 save table stored by another driver: closed and handed over
// once at ready-to-boot, whatever fails on the way; a second ready-to-boot
// never hands it over again or frees it twice.
TEST_P(FaultSweep, S3Callbacks) {
  Sweep(GetParam(), [&](int n) {
    emu::Platform p;
    emu::Firmware& fw = p.firmware();
    support::AttachReleasingDebugger();
    EXPECT_EQ(fw.StartImage(DriverEntryPoint, p.imageHandle()), standard::kSuccess);
    QelS3LibPrivateData* record = mQelS3LibPrivateData;
    if (record == nullptr) {
      ADD_FAILURE() << "no S3 record after the entry";
      return false;
    }
    const emu::S3SaveTableLayout layout;
    uint8_t* table = emu::NewS3SaveTable(fw, layout);
    if (table == nullptr) {
      ADD_FAILURE() << "no pool for the S3 save table";
      return false;
    }
    record->Table = reinterpret_cast<QelS3SaveTable*>(table);
    std::vector<uint8_t> comm(64, 0xCC);
    fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm.data()));
    fw.InstallSmmCommunication();
    const uint64_t mark = fw.AllocationCount();

    fw.FailCall(GetParam().service, static_cast<uint64_t>(n));
    fw.InstallReadyToLock();
    fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
    fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
    const bool injected = fw.InjectedFailureCount() != 0;
    fw.ClearFailures();

    const size_t sent = fw.SmmMessages().size();
    EXPECT_LE(sent, 1u);
    EXPECT_EQ(record->TableClosed, sent == 1 ? 1 : 0);
    EXPECT_EQ(fw.IsLive(table), sent == 0) << "a table handed over is freed, one kept back is not";
    if (fw.IsLive(table)) {
      uint16_t mark16;
      std::memcpy(&mark16, table + layout.closeOffset, 2);
      EXPECT_EQ(mark16, 0xFFFF);
    }
    if (GetParam().service != Service::LocateProtocol) {
      EXPECT_EQ(record->BootScriptLocked, 1);
      EXPECT_EQ(sent, 1u);
    }
    if (sent == 1) {
      QelS3SaveCloseMessage message;
      std::memcpy(&message, fw.SmmMessages()[0].bytes.data(), sizeof(message));
      EXPECT_EQ(message.PrivateData, reinterpret_cast<uint64_t>(record));
    }
    ExpectOnlyKept(fw, mark, {});
    return injected;
  });
}

// The instance's operations: each either succeeds or fails with its status,
// and the instance keeps a whole table, the old one or the new one.
TEST_P(FaultSweep, AdapterInformation) {
  const std::vector<CHAR16> id = hsti_test::Id16(hsti_test::kPlatformId);
  const Bytes original = hsti_test::MakeTable(1, hsti_test::kPlatformId);
  const Bytes larger = hsti_test::MakeTable(1, hsti_test::kPlatformId, 6, 900 - 542);
  const Bytes other = hsti_test::MakeTable(2, hsti_test::kPlatformId);
  Sweep(GetParam(), [&](int n) {
    emu::Platform p;
    emu::Firmware& fw = p.firmware();
    support::AttachReleasingDebugger();
    EXPECT_EQ(HstiSetTable(original.data(), original.size()), standard::kSuccess);
    EFI_ADAPTER_INFORMATION_PROTOCOL* aip = hsti_test::AdapterInfos(fw).at(0);
    const uint64_t mark = fw.AllocationCount();
    const void* oldTable = hsti_test::InstanceOf(aip)->Table;
    const uint64_t oldSerial = fw.Block(oldTable)->serial;

    fw.FailCall(GetParam().service, static_cast<uint64_t>(n));
    EFI_GUID* types = reinterpret_cast<EFI_GUID*>(1);
    UINTN count = 7;
    EFI_STATUS s = aip->GetSupportedTypes(aip, &types, &count);
    if (s == standard::kSuccess) {
      EXPECT_EQ(count, 1u);
      hsti_test::Free(types);
    } else {
      EXPECT_EQ(s, standard::kOutOfResources);
      EXPECT_EQ(types, nullptr);
      EXPECT_EQ(count, 7u);
    }
    void* block = reinterpret_cast<void*>(1);
    UINTN size = 7;
    s = aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size);
    if (s == standard::kSuccess) {
      EXPECT_EQ(Bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size), original);
      hsti_test::Free(block);
    } else {
      EXPECT_EQ(s, standard::kOutOfResources);
      EXPECT_EQ(block, nullptr);
    }
    const EFI_STATUS replaced = aip->SetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>,
                                                    const_cast<uint8_t*>(larger.data()), larger.size());
    EXPECT_TRUE(replaced == standard::kSuccess || replaced == standard::kOutOfResources);
    const EFI_STATUS verified = HstiSetFeaturesVerified(1, id.data(), 4, 0x80);
    EXPECT_TRUE(verified == standard::kSuccess || verified == standard::kNotStarted) << verified;
    // A table of another role gets an instance of its own; it is refused,
    // with the injected status, only when the failure met one of its calls.
    const uint64_t injectedBefore = fw.InjectedFailureCount();
    const EFI_STATUS second = HstiSetTable(other.data(), other.size());
    const bool secondMetTheFailure = fw.InjectedFailureCount() != injectedBefore;
    EXPECT_TRUE(second == standard::kSuccess || (secondMetTheFailure && second == standard::kOutOfResources))
        << second;
    const bool injected = fw.InjectedFailureCount() != 0;
    fw.ClearFailures();

    Bytes expected = replaced == standard::kSuccess ? larger : original;
    if (verified == standard::kSuccess) expected[524 + 12 + 4] |= 0x80;
    EXPECT_EQ(hsti_test::ReadTable(aip), expected);
    auto aips = hsti_test::AdapterInfos(fw);
    EXPECT_EQ(aips.size(), second == standard::kSuccess ? 2u : 1u) << "half-installed instance";
    for (auto* a : aips) {
      const Bytes t = hsti_test::ReadTable(a);
      EXPECT_TRUE(HstiCheckTable(t.data(), t.size()));
      EXPECT_LE(hsti_test::InstanceOf(a)->TableSize, hsti_test::InstanceOf(a)->TableCapacity);
    }
    // The old table goes when a larger one replaced it, and only then.
    const emu::PoolBlock* old = fw.Block(oldTable);
    EXPECT_EQ(old != nullptr && old->serial == oldSerial, replaced != standard::kSuccess);
    ExpectOnlyKept(fw, mark, KeptRecords(fw));
    return injected;
  });
}

INSTANTIATE_TEST_SUITE_P(Services, FaultSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
