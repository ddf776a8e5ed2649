// S3 save support on the emulated platform: the shared record, the two
// events, the hand-over at ready-to-boot, every stop released and held, and
// a second image that adopts the record.
#include "s3save/s3save.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/services.h"
#include "emu/debug_text.h"
#include "emu/image.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "entry/entry.h"
#include "tests/support/access.h"
#include "tests/support/calls.h"
#include "tests/support/stop.h"

namespace {

using Messages = std::vector<std::string>;
using support::HeldAt;
using support::ReleasedAt;
using support::StopShown;

constexpr uint16_t kClosedSentinel = 0x1234;

using TableLayout = emu::S3SaveTableLayout;

class S3Save : public ::testing::Test {
 protected:
  emu::Firmware& fw() { return platform_.firmware(); }

  // A table in firmware pool (so that FreePool accepts it) laid out as
  // `layout` says, its close mark holding kClosedSentinel.
  QelS3SaveTable* MakeTable(TableLayout layout = {}) {
    layout.closeMark = kClosedSentinel;
    table_ = emu::NewS3SaveTable(fw(), layout);
    EXPECT_NE(table_, nullptr);
    closeOffset_ = layout.closeOffset;
    return reinterpret_cast<QelS3SaveTable*>(table_);
  }

  uint16_t CloseMark() const {
    uint16_t v;
    std::memcpy(&v, table_ + closeOffset_, 2);
    return v;
  }

  // A record made by the constructor, with a table stored in it the way
  // other drivers do, a communication buffer and the SMM Communication
  // stand-in.
  QelS3LibPrivateData* ReadyForBoot(const TableLayout& layout = {},
                                    EFI_STATUS communicate = standard::kSuccess) {
    EXPECT_EQ(S3SaveConstructor(), standard::kSuccess);
    QelS3LibPrivateData* record = mQelS3LibPrivateData;
    record->Table = MakeTable(layout);
    fw().SetPcd64(297, reinterpret_cast<uint64_t>(comm_));
    fw().InstallSmmCommunication(communicate);
    return record;
  }

  // Messages printed while fn runs.
  Messages MessagesOf(const std::function<void()>& fn) {
    size_t before = emu::DebugMessages().size();
    fn();
    Messages all = emu::DebugMessages();
    return Messages(all.begin() + std::min(before, all.size()), all.end());
  }

  void ReadyToBoot() { fw().SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>); }

  // A handler of the test's own behind the SMM Communication protocol.
  void InstallSmm(EFI_SMM_COMMUNICATION_PROTOCOL* protocol) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(fw().Install(&handle, standard::kSmmCommunicationProtocolGuid<EFI_GUID>, protocol),
              standard::kSuccess);
  }

  // Nothing went to SMM: no message, the table still allocated and the record
  // not marked as handed over.
  void ExpectNotHandedOver(const QelS3LibPrivateData* record) {
    EXPECT_TRUE(fw().SmmMessages().empty());
    EXPECT_TRUE(fw().IsLive(record->Table));
    EXPECT_EQ(record->TableClosed, 0);
  }

  void* Pcd() {
    return fw().Interface(fw().HandlesWith(standard::kPcdProtocolGuid<EFI_GUID>).at(0),
                          standard::kPcdProtocolGuid<EFI_GUID>);
  }

  emu::Platform platform_;
  uint8_t* table_ = nullptr;
  uint64_t closeOffset_ = 0;
  alignas(8) uint8_t comm_[64] = {};
};

// --- Constructor --------------------------------------------------------------

TEST_F(S3Save, ConstructorCreatesAndPublishesRecord) {
  EFI_STATUS status = standard::kAborted;
  Messages text = MessagesOf([&] { status = S3SaveConstructor(); });
  EXPECT_EQ(status, standard::kSuccess);
  EXPECT_EQ(text, Messages{"QelS3LibPrivateData allocation\r\n"});

  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw().Pcd64(296), reinterpret_cast<uint64_t>(record));
  EXPECT_EQ(fw().PcdSetCount(296), 1u);
  const emu::PoolBlock* block = fw().Block(record);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EFI_MEMORY_TYPE{standard::kRuntimeServicesData});
  EXPECT_EQ(block->size, 16u);
  static const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(record, zero, 16), 0);
  // Both events wait: Ready-To-Lock is not installed yet.
  EXPECT_EQ(fw().OpenEventCount(), 2u);
  EXPECT_TRUE(fw().CloseCalls().empty());
  EXPECT_FALSE(StopShown(0x90869));
}

using Calls = std::vector<std::string>;

// The text of the read of `msr`, with the value the machine holds.
std::string MsrReadText(uint32_t msr) { return emu::DescribeAccess(support::MsrR(msr, MachinePeekMsr(msr))); }

// The whole start-up of the record, in order: the shared address is read
// before the MSR is, the record is runtime-services pool cleared by the
// driver, published, and only then are the events made (signal events at
// TPL_CALLBACK, 0x200 and 8, without a context); the BootScriptLock callback
// runs inside SignalEvent.
TEST_F(S3Save, ConstructorSequence) {
  support::CallTexts calls(fw());
  calls.Name(Pcd(), "pcd");
  calls.Name(reinterpret_cast<const void*>(&QelS3SaveBootScriptLockCallBack), "BootScriptLockCallBack");
  calls.Name(reinterpret_cast<const void*>(&QelS3SaveCloseTableCallBack), "CloseTableCallBack");
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_EQ(calls.Take(), (Calls{
                              "LocateProtocol(Pcd, 0) -> pcd",
                              "PcdGet64(296)",
                              MsrReadText(0xC0010058),
                              "AllocatePool(6, 16) -> pool1",
                              "PcdSet64(296, pool1)",
                              "CreateEvent(512, 8, BootScriptLockCallBack, 0) -> event1",
                              "RegisterProtocolNotify(ReadyToLock, event1) -> ?",
                              "SignalEvent(event1)",
                              "LocateProtocol(ReadyToLock, 0) = 0x800000000000000E",
                              "CreateEventEx(ReadyToBoot, 512, 8, CloseTableCallBack, 0) -> event2",
                          }));
  // The emulated pool never comes back zeroed: the record's zeros are the
  // driver's.
  static const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(mQelS3LibPrivateData, zero, 16), 0);
}

TEST_F(S3Save, AdoptingConstructorSequence) {
  QelS3LibPrivateData shared = {};
  fw().SetPcd64(296, reinterpret_cast<uint64_t>(&shared));
  support::CallTexts calls(fw());
  calls.Name(Pcd(), "pcd");
  calls.Name(&shared, "shared");
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_EQ(calls.Take(),
            (Calls{"LocateProtocol(Pcd, 0) -> pcd", "PcdGet64(296) -> shared", MsrReadText(0xC0010058)}));
}

uint64_t Fn(EFI_EVENT_NOTIFY fn) { return reinterpret_cast<uintptr_t>(fn); }

// Both events are signal events at TPL_CALLBACK without a context; the
// first is registered for Ready-To-Lock and then signalled once, the second
// is in the ready-to-boot group.
TEST_F(S3Save, ConstructorCreatesBothEventsAsSignalEventsAtCallback) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  using emu::Service;
  const std::vector<emu::ServiceCall> calls = fw().Calls(
      {Service::CreateEvent, Service::CreateEventEx, Service::RegisterProtocolNotify, Service::SignalEvent});
  ASSERT_EQ(calls.size(), 4u);
  const uint64_t lock = calls[0].result, close = calls[3].result;
  EXPECT_NE(lock, 0u);
  EXPECT_NE(close, 0u);
  EXPECT_NE(lock, close);
  EXPECT_EQ(calls,
            (std::vector<emu::ServiceCall>{
                {Service::CreateEvent, {0x200, 8, Fn(QelS3SaveBootScriptLockCallBack), 0}, {}, 0, lock},
                {Service::RegisterProtocolNotify,
                 {lock},
                 {standard::kDxeSmmReadyToLockProtocolGuid<EFI_GUID>},
                 0,
                 calls[1].result},
                {Service::SignalEvent, {lock}, {}, 0, 0},
                {Service::CreateEventEx,
                 {0x200, 8, Fn(QelS3SaveCloseTableCallBack), 0},
                 {standard::kReadyToBootEventGroupGuid<EFI_GUID>},
                 0,
                 close},
            }));
}

TEST_F(S3Save, ReadyToLockAfterConstructorLocksAndClosesItsEvent) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_EQ(mQelS3LibPrivateData->BootScriptLocked, 0);
  fw().InstallReadyToLock();
  EXPECT_EQ(mQelS3LibPrivateData->BootScriptLocked, 1);
  ASSERT_EQ(fw().CloseCalls().size(), 1u);
  EXPECT_FALSE(fw().EventIsOpen(fw().CloseCalls()[0]));

  // The destructor closes only the event still open.
  S3SaveDestructor();
  ASSERT_EQ(fw().CloseCalls().size(), 2u);
  EXPECT_NE(fw().CloseCalls()[1], fw().CloseCalls()[0]);
  EXPECT_EQ(fw().OpenEventCount(), 0u);
  EXPECT_FALSE(StopShown(0x90941));
}

// A call without an event (as a caller may make it) marks the record and
// closes nothing: the registered event stays for the destructor.
TEST_F(S3Save, LockCallbackWithoutAnEventClosesNothing) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  fw().InstallReadyToLock();
  const size_t closes = fw().CloseCalls().size();
  mQelS3LibPrivateData->BootScriptLocked = 0;
  QelS3SaveBootScriptLockCallBack(nullptr, nullptr);
  EXPECT_EQ(mQelS3LibPrivateData->BootScriptLocked, 1);
  EXPECT_EQ(fw().CloseCalls().size(), closes);
}

TEST_F(S3Save, ReadyToLockBeforeConstructorIsCaughtAtOnce) {
  fw().InstallReadyToLock();
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_EQ(mQelS3LibPrivateData->BootScriptLocked, 1);
  ASSERT_EQ(fw().CloseCalls().size(), 1u);
  EFI_EVENT lock = fw().CloseCalls()[0];
  EXPECT_FALSE(fw().EventIsOpen(lock));
  EXPECT_EQ(fw().OpenEventCount(), 1u);

  // The driver entry failed: the event its callback closed is not closed
  // again, and no stop is raised for it.
  S3SaveDestructor();
  const auto& calls = fw().CloseCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), lock), 1);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(fw().OpenEventCount(), 0u);
  EXPECT_FALSE(StopShown(0x90941));
  EXPECT_FALSE(StopShown(0x90946));
}

TEST_F(S3Save, ReadyToLockBeforeFailingDriverEntry) {
  // The driver entry fails in its publication (no handle can take the
  // table); the entry undoes the S3 save set-up.
  fw().InstallReadyToLock();
  fw().FailAlways(emu::Service::InstallMultipleProtocolInterfaces, standard::kOutOfResources);
  MachineSetDebuggerAnswer(1);
  EFI_STATUS status = fw().StartImage(DriverEntryPoint, platform_.imageHandle());
  ASSERT_TRUE(standard::IsError(status));
  // Both events closed: the record went back with them.
  EXPECT_EQ(fw().Pcd64(296), 0u);
  EXPECT_EQ(mQelS3LibPrivateData, nullptr);
  const auto& calls = fw().CloseCalls();
  std::vector<EFI_EVENT> unique(calls.begin(), calls.end());
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "an event was closed twice";
  EXPECT_EQ(calls.size(), 2u);  // BootScriptLock by its callback, CloseTable by the destructor
  EXPECT_FALSE(StopShown(0x90941));
  EXPECT_FALSE(StopShown(0x90946));
}

// Every stop of the constructor: held without a debugger, and what follows
// when one releases it.
struct ConstructorStop {
  const char* name;
  uint32_t code;
  std::function<void(emu::Firmware&)> arrange;
  EFI_STATUS released;
  Messages text;  // printed after release
  std::function<void(emu::Firmware&)> check;
};

const ConstructorStop kConstructorStops[] = {
    {"MmioCfgDisabled",
     0x90869,
     [](emu::Firmware&) { MachineSetMsr(0xC0010058, MachinePeekMsr(0xC0010058) & ~1ULL); },
     standard::kSuccess,
     {"QelS3LibPrivateData allocation\r\n"},
     [](emu::Firmware& fw) {
       // Start-up goes on as if nothing happened.
       EXPECT_NE(fw.Pcd64(296), 0u);
       EXPECT_EQ(fw.OpenEventCount(), 2u);
     }},
    {"RecordAllocation",
     0x90875,
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::AllocatePool, 1); },
     standard::kOutOfResources,
     {"QelS3LibPrivateData allocation\r\n", "QelS3LibPrivateData allocate fail\r\n"},
     [](emu::Firmware& fw) {
       EXPECT_EQ(fw.PcdSetCount(296), 0u);
       EXPECT_EQ(mQelS3LibPrivateData, nullptr);
       EXPECT_EQ(fw.CallCount(emu::Service::CreateEvent), 0u);
     }},
    {"BootScriptLockEvent",
     0x90898,
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::CreateEvent, 1); },
     standard::kUnsupported,
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveLib create BootScriptLock Event fail\r\n"},
     [](emu::Firmware& fw) {
       // The record stays published; no call is made with the null handle.
       ASSERT_NE(mQelS3LibPrivateData, nullptr);
       EXPECT_EQ(fw.Pcd64(296), reinterpret_cast<uint64_t>(mQelS3LibPrivateData));
       EXPECT_EQ(fw.CallCount(emu::Service::RegisterProtocolNotify), 0u);
       EXPECT_EQ(fw.CallCount(emu::Service::SignalEvent), 0u);
       EXPECT_EQ(fw.CallCount(emu::Service::CreateEventEx), 0u);
       S3SaveDestructor();
       EXPECT_TRUE(fw.CloseCalls().empty());
     }},
    {"CloseTableEventError",
     0x90915,
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::CreateEventEx, 1, standard::kOutOfResources); },
     standard::kUnsupported,
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveLib create CloseTable Event fail\r\n"},
     [](emu::Firmware& fw) {
       EXPECT_NE(mQelS3LibPrivateData, nullptr);
       EXPECT_EQ(fw.OpenEventCount(), 1u);
     }},
    {"CloseTableEventWarning",
     0x90915,
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::CreateEventEx, 1, standard::kWarnStaleData); },
     standard::kSuccess,
     {"QelS3LibPrivateData allocation\r\n"},
     nullptr},
    {"PcdProtocolMissing",
     0x90860,
     [](emu::Firmware& fw) { fw.RemovePcdProtocol(); },
     standard::kNotFound,
     {"QelS3SaveLib locate PcdProtocol fail\r\n"},
     [](emu::Firmware& fw) {
       EXPECT_EQ(mQelS3LibPrivateData, nullptr);
       EXPECT_EQ(fw.AllocationCount(), 0u);
       EXPECT_EQ(fw.CallCount(emu::Service::CreateEvent), 0u);
     }},
};

void PrintTo(const ConstructorStop& c, std::ostream* os) { *os << c.name; }

class S3SaveConstructorStop : public S3Save, public ::testing::WithParamInterface<ConstructorStop> {};

TEST_P(S3SaveConstructorStop, HeldWithoutDebugger) {
  GetParam().arrange(fw());
  EXPECT_TRUE(HeldAt(platform_, GetParam().code, [] { (void)S3SaveConstructor(); }));
}

TEST_P(S3SaveConstructorStop, ReleasedByDebugger) {
  GetParam().arrange(fw());
  EFI_STATUS status = standard::kAborted;
  Messages text;
  EXPECT_TRUE(ReleasedAt(platform_, GetParam().code,
                         [&] { text = MessagesOf([&] { status = S3SaveConstructor(); }); }));
  EXPECT_EQ(status, GetParam().released);
  EXPECT_EQ(text, GetParam().text);
  if (GetParam().check) GetParam().check(fw());
}

INSTANTIATE_TEST_SUITE_P(Stops, S3SaveConstructorStop, ::testing::ValuesIn(kConstructorStops),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Destructor -----------------------------------------------------------------

// The n-th CloseEvent fails: the first closes BootScriptLock, the second
// CloseTable.
struct DestructorStop {
  const char* name;
  uint64_t failingClose;
  uint32_t code;
  size_t openAfterRelease;
};

const DestructorStop kDestructorStops[] = {
    {"BootScriptLock", 1, 0x90941, 1},
    {"CloseTable", 2, 0x90946, 1},
};

void PrintTo(const DestructorStop& c, std::ostream* os) { *os << c.name; }

class S3SaveDestructorStop : public S3Save, public ::testing::WithParamInterface<DestructorStop> {
 protected:
  void SetUp() override {
    ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
    fw().FailCall(emu::Service::CloseEvent, GetParam().failingClose, standard::kInvalidParameter);
  }
};

TEST_P(S3SaveDestructorStop, HeldWithoutDebugger) {
  EXPECT_TRUE(HeldAt(platform_, GetParam().code, [] { S3SaveDestructor(); }));
}

// Only the stop of the close that failed is shown.
TEST_P(S3SaveDestructorStop, ReleasedTearDownGoesOn) {
  EXPECT_TRUE(ReleasedAt(platform_, GetParam().code, [] { S3SaveDestructor(); }));
  // Both closes were tried; the one that failed left its event open.
  EXPECT_EQ(fw().CloseCalls().size(), 2u);
  EXPECT_EQ(fw().OpenEventCount(), GetParam().openAfterRelease);
}

INSTANTIATE_TEST_SUITE_P(Stops, S3SaveDestructorStop, ::testing::ValuesIn(kDestructorStops),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Ready-to-boot -----------------------------------------------------------------

std::vector<uint8_t> ExpectedCloseMessage(const QelS3LibPrivateData* record) {
  std::vector<uint8_t> m(40, 0);
  static const uint8_t guid[16] = {0xF0, 0x61, 0x40, 0x5C, 0x51, 0xD0, 0x43, 0x4F,
                                   0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0};
  std::memcpy(m.data(), guid, 16);
  m[16] = 16;
  m[24] = 1;
  uint64_t address = reinterpret_cast<uint64_t>(record);
  std::memcpy(m.data() + 32, &address, 8);
  return m;
}

// An SMM handler stand-in that looks at the table the way the handler in SMM
// does, through the record whose address the message carries, while the
// table is still allocated.
struct SmmProbe {
  static SmmProbe* current;
  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL*, void* buffer, UINTN* size) {
    SmmProbe& p = *current;
    p.calls++;
    p.buffer = buffer;
    p.size = *size;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    p.message.assign(bytes, bytes + *size);
    // PrivateData at 32 of the message; TableClosed at 1 and Table at 8 of
    // the record; CloseOffset at 40 of the table.
    uint64_t recordAddress, closeOffset;
    std::memcpy(&recordAddress, bytes + 32, 8);
    auto* record = reinterpret_cast<const uint8_t*>(recordAddress);
    p.tableClosed = record[1];
    const uint8_t* table;
    std::memcpy(&table, record + 8, 8);
    std::memcpy(&closeOffset, table + 40, 8);
    std::memcpy(&p.closeMark, table + closeOffset, 2);
    return standard::kSuccess;
  }

  EFI_SMM_COMMUNICATION_PROTOCOL protocol{&SmmProbe::Communicate};
  int calls = 0;
  void* buffer = nullptr;
  UINTN size = 0;
  std::vector<uint8_t> message;
  uint8_t tableClosed = 0xFF;
  uint16_t closeMark = 0;
};
SmmProbe* SmmProbe::current = nullptr;

// The hand-over in order: the event closes itself, token 297 is read once,
// the message stands in the buffer before the SMM Communication protocol is
// looked up, and the table is freed after Communicate.
TEST_F(S3Save, CloseCallbackSequence) {
  fw().InstallSmmCommunication();
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  record->Table = MakeTable();
  std::memset(comm_, 0xA5, sizeof(comm_));
  fw().SetPcd64(297, reinterpret_cast<uint64_t>(comm_));
  support::CallTexts calls(fw());
  calls.Name(record->Table, "table");
  calls.Name(comm_, "comm");
  calls.Name(fw().Calls({emu::Service::CreateEventEx}).at(0).result, "closeTableEvent");
  calls.Name(fw().Interface(fw().HandlesWith(standard::kSmmCommunicationProtocolGuid<EFI_GUID>).at(0),
                            standard::kSmmCommunicationProtocolGuid<EFI_GUID>),
             "smm");
  std::vector<uint8_t> atLookUp;
  calls.before = [&](const std::string& entry) {
    if (entry == "LocateProtocol(SmmCommunication, 0)") atLookUp.assign(comm_, comm_ + 40);
  };

  ReadyToBoot();
  EXPECT_EQ(calls.Take(), (Calls{
                              "CloseEvent(closeTableEvent)",
                              "PcdGet64(297) -> comm",
                              "LocateProtocol(SmmCommunication, 0) -> smm",
                              "SmmCommunicate(comm, 40)",
                              "FreePool(table)",
                          }));
  EXPECT_EQ(atLookUp, ExpectedCloseMessage(record));
}

TEST_F(S3Save, ReadyToBootClosesAndHandsOverTable) {
  SmmProbe probe;
  SmmProbe::current = &probe;
  InstallSmm(&probe.protocol);
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  // Offsets that are not aligned to the fields' widths.
  QelS3SaveTable* table = record->Table = MakeTable({.boundaryOffset = 49, .closeOffset = 55});
  std::memset(comm_, 0xA5, sizeof(comm_));
  fw().SetPcd64(297, reinterpret_cast<uint64_t>(comm_));

  Messages text = MessagesOf([&] { ReadyToBoot(); });
  EXPECT_EQ(text, Messages{"QelS3SaveCloseTableCallBack\r\n"});
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.buffer, comm_);
  EXPECT_EQ(probe.size, 40u);
  EXPECT_EQ(probe.message, ExpectedCloseMessage(record));
  EXPECT_EQ(probe.closeMark, 0xFFFF);
  EXPECT_EQ(probe.tableClosed, 0);  // set after the hand-over
  // Only the 40 bytes of the message were touched.
  EXPECT_EQ(comm_[40], 0xA5);
  EXPECT_EQ(record->TableClosed, 1);
  EXPECT_FALSE(fw().IsLive(table));
  EXPECT_EQ(fw().BadFreeCount(), 0u);
  EXPECT_EQ(record->Table, table);  // the field keeps the old address
  EXPECT_EQ(fw().OpenEventCount(), 1u);

  // Ready-to-boot again (another boot attempt): nothing happens.
  text = MessagesOf([&] { ReadyToBoot(); });
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(fw().BadFreeCount(), 0u);
}

// An SMM handler that stores another table address in the record while it
// runs, as the handler in SMM may.
struct SmmSwapsTable {
  static SmmSwapsTable* current;
  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL*, void* buffer, UINTN*) {
    uint64_t address;
    std::memcpy(&address, static_cast<uint8_t*>(buffer) + 32, 8);
    reinterpret_cast<QelS3LibPrivateData*>(address)->Table = current->replacement;
    return standard::kSuccess;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL protocol{&SmmSwapsTable::Communicate};
  QelS3SaveTable* replacement = nullptr;
};
SmmSwapsTable* SmmSwapsTable::current = nullptr;

TEST_F(S3Save, FreesTheTableItCheckedWhateverTheHandlerStores) {
  SmmSwapsTable smm;
  SmmSwapsTable::current = &smm;
  InstallSmm(&smm.protocol);
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  QelS3SaveTable* other = MakeTable();
  QelS3SaveTable* checked = record->Table = MakeTable();
  smm.replacement = other;
  fw().SetPcd64(297, reinterpret_cast<uint64_t>(comm_));

  ReadyToBoot();
  EXPECT_FALSE(fw().IsLive(checked));
  EXPECT_TRUE(fw().IsLive(other));
  EXPECT_EQ(record->Table, other);  // the handler's value stays in the record
  EXPECT_EQ(record->TableClosed, 1);
  EXPECT_EQ(fw().BadFreeCount(), 0u);
}

// The platform's communication buffer need not be aligned: the message goes
// in byte by byte and nothing around its 40 bytes changes.
TEST_F(S3Save, CloseMessageInABufferAtAnOddAddress) {
  QelS3LibPrivateData* record = ReadyForBoot();
  std::memset(comm_, 0xA5, sizeof(comm_));
  uint8_t* buffer = comm_ + 1;
  fw().SetPcd64(297, reinterpret_cast<uint64_t>(buffer));
  ReadyToBoot();
  ASSERT_EQ(fw().SmmMessages().size(), 1u);
  EXPECT_EQ(fw().SmmMessages()[0].buffer, buffer);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 40), ExpectedCloseMessage(record));
  EXPECT_EQ(comm_[0], 0xA5);
  EXPECT_EQ(comm_[41], 0xA5);
  EXPECT_EQ(record->TableClosed, 1);
}

// The close mark is one 16-bit store, here at an odd offset; the other
// drivers' bytes on either side of it stay as they were. The table is kept
// (no communication buffer, the stop released) so its bytes can be read.
TEST_F(S3Save, CloseMarkIsTwoBytesAtAnOddOffset) {
  TableLayout layout;
  layout.closeOffset = 53;
  ReadyForBoot(layout);
  table_[52] = 0xEE;
  table_[55] = 0xEE;
  table_[56] = 0xEE;
  fw().SetPcd64(297, 0);
  EXPECT_TRUE(ReleasedAt(platform_, 0x90821, [] { QelS3SaveCloseTableCallBack(nullptr, nullptr); }));
  const uint8_t expected[] = {0xEE, 0xFF, 0xFF, 0xEE, 0xEE};
  EXPECT_EQ(std::vector<uint8_t>(table_ + 52, table_ + 57), std::vector<uint8_t>(expected, expected + 5));
}

TEST_F(S3Save, ReadyToBootWithoutTable) {
  QelS3LibPrivateData* record = ReadyForBoot();
  QelS3SaveTable* table = record->Table;
  record->Table = nullptr;
  Messages text = MessagesOf([&] { ReadyToBoot(); });
  EXPECT_EQ(text, (Messages{"QelS3SaveCloseTableCallBack\r\n", "mQelS3LibPrivateData is NULL\r\n"}));
  EXPECT_TRUE(fw().SmmMessages().empty());
  EXPECT_EQ(record->TableClosed, 0);
  EXPECT_EQ(CloseMark(), kClosedSentinel);
  EXPECT_TRUE(fw().IsLive(table));
}

TEST_F(S3Save, FailingCommunicateStillClosesAndFrees) {
  QelS3LibPrivateData* record = ReadyForBoot({}, standard::kDeviceError);
  QelS3SaveTable* table = record->Table;
  ReadyToBoot();
  EXPECT_EQ(fw().SmmMessages().size(), 1u);
  EXPECT_EQ(record->TableClosed, 1);
  EXPECT_FALSE(fw().IsLive(table));
}

TEST_F(S3Save, EventThatFailedToCloseHandsOverOnlyOnce) {
  QelS3LibPrivateData* record = ReadyForBoot();
  fw().FailCall(emu::Service::CloseEvent, 1, standard::kInvalidParameter);
  ReadyToBoot();
  ASSERT_EQ(record->TableClosed, 1);
  Messages text = MessagesOf([&] { ReadyToBoot(); });
  EXPECT_EQ(text, Messages{"QelS3SaveCloseTableCallBack\r\n"});
  EXPECT_EQ(fw().SmmMessages().size(), 1u);
  EXPECT_EQ(fw().BadFreeCount(), 0u);
  // Still open, so the destructor still owns it. The SMM handler was given
  // the record: it stays.
  S3SaveDestructor();
  EXPECT_EQ(fw().OpenEventCount(), 0u);
  EXPECT_TRUE(fw().IsLive(record));
  EXPECT_EQ(fw().Pcd64(296), reinterpret_cast<uint64_t>(record));
}

// The callback's close failed, so the event is still open: the destructor,
// run before any later signal, closes it.
TEST_F(S3Save, EventThatFailedToCloseIsLeftToTheDestructor) {
  ReadyForBoot();
  const auto closeTable = reinterpret_cast<EFI_EVENT>(fw().Calls({emu::Service::CreateEventEx}).at(0).result);
  fw().FailCall(emu::Service::CloseEvent, 1, standard::kInvalidParameter);
  ReadyToBoot();
  ASSERT_EQ(fw().OpenEventCount(), 2u);
  S3SaveDestructor();
  EXPECT_EQ(fw().OpenEventCount(), 0u);
  EXPECT_EQ(std::count(fw().CloseCalls().begin(), fw().CloseCalls().end(), closeTable), 2);
}

// The SMM Communication look-up answers with a status the firmware did not
// mean: a warning still carries the protocol, so the stop is shown and, once
// released, the table goes over; an error never hands over, whatever the
// service left in the out variable (here the real protocol's address).
struct SmmLookupShim {
  static inline EFI_BOOT_SERVICES* bs = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::LocateProtocol) original = nullptr;
  static inline EFI_STATUS answer = standard::kSuccess;
  static EFI_STATUS EFIAPI Locate(const EFI_GUID* guid, void* registration, void** out) {
    EFI_STATUS status = original(guid, registration, out);
    if (std::memcmp(guid, &standard::kSmmCommunicationProtocolGuid<EFI_GUID>, 16) != 0) return status;
    return answer;
  }
  explicit SmmLookupShim(EFI_BOOT_SERVICES* services, EFI_STATUS status) {
    bs = services;
    original = bs->LocateProtocol;
    answer = status;
    bs->LocateProtocol = Locate;
  }
  ~SmmLookupShim() { bs->LocateProtocol = original; }
};

TEST_F(S3Save, SmmCommunicationLookUpWithAWarningStillHandsOver) {
  QelS3LibPrivateData* record = ReadyForBoot();
  SmmLookupShim shim(fw().BootServices(), standard::kWarnStaleData);
  Messages text;
  EXPECT_TRUE(ReleasedAt(platform_, 0x90835,
                         [&] { text = MessagesOf([] { QelS3SaveCloseTableCallBack(nullptr, nullptr); }); }));
  EXPECT_EQ(text, Messages{"QelS3SaveCloseTableCallBack\r\n"});
  EXPECT_EQ(fw().SmmMessages().size(), 1u);
  EXPECT_EQ(record->TableClosed, 1);
}

TEST_F(S3Save, SmmCommunicationLookUpErrorNeverUsesWhatItLeft) {
  QelS3LibPrivateData* record = ReadyForBoot();
  SmmLookupShim shim(fw().BootServices(), standard::kNotFound);
  Messages text;
  EXPECT_TRUE(ReleasedAt(platform_, 0x90835,
                         [&] { text = MessagesOf([] { QelS3SaveCloseTableCallBack(nullptr, nullptr); }); }));
  EXPECT_EQ(text, (Messages{"QelS3SaveCloseTableCallBack\r\n",
                            "QelS3SaveLib locate SmmCommunicationProtocol fail \r\n"}));
  EXPECT_TRUE(fw().SmmMessages().empty());
  EXPECT_EQ(record->TableClosed, 0);
  EXPECT_TRUE(fw().IsLive(record->Table));
}

// CloseEvent answering with a warning has not plainly closed the event:
// the tear-down shows each stop as for an error.
TEST_F(S3Save, DestructorTakesACloseWarningAsAFailure) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  fw().FailAlways(emu::Service::CloseEvent, standard::kWarnStaleData);
  support::AttachReleasingDebugger();
  const size_t from = MachineLogCount();
  S3SaveDestructor();
  // Both, in the order of the closes.
  EXPECT_EQ(support::StopsShown(from), (std::vector<uint32_t>{0x90941, 0x90946}));
  EXPECT_EQ(fw().CloseCalls().size(), 2u);
}

// --- Tear-down ------------------------------------------------------------------

// The record this image created goes back after its events are closed: token
// 296 is cleared before the record is freed, so that no driver can find it
// freed, and a driver that starts next creates its own.
TEST_F(S3Save, DestructorGivesBackTheRecordItCreated) {
  support::CallTexts calls(fw());
  calls.msrs = false;
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  (void)calls.Take();
  S3SaveDestructor();
  EXPECT_EQ(calls.Take(), (Calls{"CloseEvent(event1)", "CloseEvent(event2)", "PcdGet64(296) -> pool1",
                                 "PcdSet64(296, 0)", "FreePool(pool1)"}));
  EXPECT_EQ(fw().Pcd64(296), 0u);
  EXPECT_FALSE(fw().IsLive(record));
  EXPECT_EQ(fw().BadFreeCount(), 0u);
  EXPECT_EQ(mQelS3LibPrivateData, nullptr);

  // The next start-up creates a record and events afresh.
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_NE(fw().Pcd64(296), 0u);
  EXPECT_EQ(fw().Pcd64(296), reinterpret_cast<uint64_t>(mQelS3LibPrivateData));
  EXPECT_EQ(fw().OpenEventCount(), 2u);
}

// A record the tear-down cannot give back safely stays allocated, published
// and in use: an event of this image that could not be closed may still
// reach it, and a token that cannot be cleared still names it. One that was
// never published (its Set64 failed) is freed without touching the token.
struct KeptRecord {
  const char* name;
  std::function<void(emu::Firmware&)> arrange;  // after the constructor
  std::vector<uint32_t> stops;
  bool kept;
};

const KeptRecord kKeptRecords[] = {
    {"BootScriptLockStaysOpen",
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::CloseEvent, 1, standard::kInvalidParameter); },
     {0x90941},
     true},
    {"CloseTableStaysOpen",
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::CloseEvent, 2, standard::kInvalidParameter); },
     {0x90946},
     true},
    {"TokenCannotBeCleared",
     [](emu::Firmware& fw) { fw.FailCall(emu::Service::PcdSet64, 1, standard::kInvalidParameter); },
     {},
     true},
    {"NeverPublished", [](emu::Firmware& fw) { fw.SetPcd64(296, 0); }, {}, false},
};

void PrintTo(const KeptRecord& c, std::ostream* os) { *os << c.name; }

class S3SaveTearDown : public S3Save, public ::testing::WithParamInterface<KeptRecord> {};

TEST_P(S3SaveTearDown, GivesBackOnlyWhatNothingElseReaches) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  GetParam().arrange(fw());
  const uint64_t token = fw().Pcd64(296);
  support::AttachReleasingDebugger();
  const size_t from = MachineLogCount();
  S3SaveDestructor();
  EXPECT_EQ(support::StopsShown(from), GetParam().stops);
  EXPECT_EQ(fw().IsLive(record), GetParam().kept);
  EXPECT_EQ(fw().Pcd64(296), token);
  EXPECT_EQ(mQelS3LibPrivateData, GetParam().kept ? record : nullptr);
  EXPECT_EQ(fw().BadFreeCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, S3SaveTearDown, ::testing::ValuesIn(kKeptRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// A table that fails its checks is left alone: not closed, sent or freed.
struct TableFault {
  const char* name;
  TableLayout layout;
  uint32_t code;
  const char* text;
};

const TableFault kTableFaults[] = {
    {"Signature", {.signature = 0x54335342}, 0x90672, "QelS3Lib table Signature check fail\r\n"},
    {"Boundary", {.boundary = 0x01558845}, 0x90677, "QelS3Lib table boundary check fail\r\n"},
};

void PrintTo(const TableFault& c, std::ostream* os) { *os << c.name; }

class S3SaveTableFault : public S3Save, public ::testing::WithParamInterface<TableFault> {};

TEST_P(S3SaveTableFault, HeldWithoutDebugger) {
  ReadyForBoot(GetParam().layout);
  EXPECT_TRUE(HeldAt(platform_, GetParam().code, [&] { ReadyToBoot(); }));
  EXPECT_EQ(CloseMark(), kClosedSentinel);
}

TEST_P(S3SaveTableFault, ReleasedLeavesTableAlone) {
  QelS3LibPrivateData* record = ReadyForBoot(GetParam().layout);
  Messages text;
  EXPECT_TRUE(ReleasedAt(platform_, GetParam().code, [&] { text = MessagesOf([&] { ReadyToBoot(); }); }));
  EXPECT_EQ(text, (Messages{"QelS3SaveCloseTableCallBack\r\n", GetParam().text}));
  EXPECT_EQ(CloseMark(), kClosedSentinel);
  ExpectNotHandedOver(record);
}

INSTANTIATE_TEST_SUITE_P(Checks, S3SaveTableFault, ::testing::ValuesIn(kTableFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The table is closed but cannot be handed over: it stays allocated and
// TableClosed stays 0. The callback is called directly here, so that a
// record can also stand without the constructor (no PCD protocol at all).
struct HandOverFault {
  const char* name;
  uint32_t code;
  std::function<void(S3Save&)> arrange;
  Messages text;  // after the callback's own line
};

void PrintTo(const HandOverFault& c, std::ostream* os) { *os << c.name; }

class S3SaveHandOverFault : public S3Save, public ::testing::WithParamInterface<HandOverFault> {
 public:
  void NoCommBuffer() {
    ReadyForBoot();
    fw().SetPcd64(297, 0);
  }
  void NoSmmCommunication() {
    ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
    mQelS3LibPrivateData->Table = MakeTable();
    fw().SetPcd64(297, reinterpret_cast<uint64_t>(comm_));
  }
  void NoPcdProtocol() {
    mQelS3LibPrivateData = &record_;
    record_.Table = MakeTable();
    fw().InstallSmmCommunication();
    fw().RemovePcdProtocol();
  }

 protected:
  QelS3LibPrivateData record_ = {};
};

const HandOverFault kHandOverFaults[] = {
    {"NoCommBuffer", 0x90821, [](S3Save& t) { static_cast<S3SaveHandOverFault&>(t).NoCommBuffer(); }, {}},
    {"NoSmmCommunication",
     0x90835,
     [](S3Save& t) { static_cast<S3SaveHandOverFault&>(t).NoSmmCommunication(); },
     {"QelS3SaveLib locate SmmCommunicationProtocol fail \r\n"}},
    {"NoPcdProtocol",
     0x90860,
     [](S3Save& t) { static_cast<S3SaveHandOverFault&>(t).NoPcdProtocol(); },
     {"QelS3SaveLib locate PcdProtocol fail\r\n"}},
};

TEST_P(S3SaveHandOverFault, HeldWithoutDebugger) {
  GetParam().arrange(*this);
  EXPECT_TRUE(HeldAt(platform_, GetParam().code, [] { QelS3SaveCloseTableCallBack(nullptr, nullptr); }));
}

TEST_P(S3SaveHandOverFault, ReleasedKeepsTable) {
  GetParam().arrange(*this);
  Messages text;
  EXPECT_TRUE(ReleasedAt(platform_, GetParam().code,
                         [&] { text = MessagesOf([] { QelS3SaveCloseTableCallBack(nullptr, nullptr); }); }));
  Messages expected{"QelS3SaveCloseTableCallBack\r\n"};
  expected.insert(expected.end(), GetParam().text.begin(), GetParam().text.end());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(CloseMark(), 0xFFFF);
  ExpectNotHandedOver(mQelS3LibPrivateData);
}

INSTANTIATE_TEST_SUITE_P(Faults, S3SaveHandOverFault, ::testing::ValuesIn(kHandOverFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Two images ------------------------------------------------------------------

// A second copy of the driver on the same firmware, its service tables bound
// the way its start-up records them.
struct SecondImage {
  SecondImage() {
    *static_cast<EFI_BOOT_SERVICES**>(image.Symbol("mBootServices")) =
        emu::Firmware::Current()->BootServices();
    *static_cast<EFI_SYSTEM_TABLE**>(image.Symbol("mSystemTable")) = emu::Firmware::Current()->SystemTable();
  }
  EFI_STATUS Construct() { return image.Fn<EFI_STATUS()>("S3SaveConstructor")(); }
  QelS3LibPrivateData* Record() {
    return *static_cast<QelS3LibPrivateData**>(image.Symbol("mQelS3LibPrivateData"));
  }

  emu::DriverImage image{"print"};
};

TEST_F(S3Save, SecondImageAdoptsRecord) {
  QelS3LibPrivateData* record = ReadyForBoot();
  SecondImage second;
  ASSERT_NE(&mQelS3LibPrivateData, second.image.Symbol("mQelS3LibPrivateData"));

  // The second image still tests the MSR.
  MachineSetMsr(0xC0010058, MachinePeekMsr(0xC0010058) & ~1ULL);
  MachineSetDebuggerAnswer(1);
  uint64_t createEvents =
      fw().CallCount(emu::Service::CreateEvent) + fw().CallCount(emu::Service::CreateEventEx);
  EFI_STATUS status = standard::kAborted;
  Messages text = MessagesOf([&] { status = second.Construct(); });
  EXPECT_EQ(status, standard::kSuccess);
  EXPECT_TRUE(StopShown(0x90869));
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(second.Record(), record);
  EXPECT_EQ(fw().CallCount(emu::Service::CreateEvent) + fw().CallCount(emu::Service::CreateEventEx),
            createEvents);
  EXPECT_EQ(fw().PcdSetCount(296), 1u);
  EXPECT_EQ(fw().OpenEventCount(), 2u);

  // What one image marks, the other sees; the hand-over happens once.
  fw().InstallReadyToLock();
  EXPECT_EQ(second.Record()->BootScriptLocked, 1);
  ReadyToBoot();
  EXPECT_EQ(fw().SmmMessages().size(), 1u);
  EXPECT_EQ(second.Record()->TableClosed, 1);
}

// Another driver's record is shared: the tear-down leaves it published and
// in use, and never frees it.
TEST_F(S3Save, AdoptedRecordWithoutEventsIsNotTornDown) {
  QelS3LibPrivateData shared = {};
  fw().SetPcd64(296, reinterpret_cast<uint64_t>(&shared));
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  EXPECT_EQ(mQelS3LibPrivateData, &shared);
  EXPECT_EQ(fw().AllocationCount(), 0u);
  S3SaveDestructor();
  EXPECT_TRUE(fw().CloseCalls().empty());
  EXPECT_EQ(fw().Pcd64(296), reinterpret_cast<uint64_t>(&shared));
  EXPECT_EQ(fw().PcdSetCount(296), 0u);
  EXPECT_EQ(fw().CallCount(emu::Service::FreePool), 0u);
  EXPECT_EQ(mQelS3LibPrivateData, &shared);
}

}  // namespace
