// Start-up: the tables recorded for the rest of the image, the HOB list
// search, and the tear-down that runs only when the driver's work fails.
#include "entry/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services.h"
#include "emu/hob_builder.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "heap/heap.h"
#include "s3save/s3save.h"
#include "tests/hsti/hsti_test_util.h"
#include "tests/support/calls.h"

namespace {

using namespace hsti_test;

class Entry : public ::testing::Test {
 protected:
  emu::Firmware& fw() { return platform_.firmware(); }
  EFI_STATUS Start() { return fw().StartImage(DriverEntryPoint, platform_.imageHandle()); }
  emu::Platform platform_;
};

EFI_GUID HalfEqual(unsigned half) {
  EFI_GUID g = standard::kHobListGuid<EFI_GUID>;
  if (half == 0)
    g.Data4[7] ^= 0x80;  // low half equal, high half differs
  else
    g.Data1 ^= 1;  // high half equal, low half differs
  return g;
}

TEST_F(Entry, RecordsTheFirmwareTables) {
  EFI_SYSTEM_TABLE st = *fw().SystemTable();
  st.NumberOfTableEntries = 0;
  EFI_HANDLE image = fw().NewImageHandle();
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  (void)RunConstructors(image, &st);
  EXPECT_EQ(mImageHandle, image);
  EXPECT_EQ(mSystemTable, &st);
  EXPECT_EQ(mBootServices, st.BootServices);
  EXPECT_EQ(mRuntimeServices, st.RuntimeServices);
}

TEST_F(Entry, HobListIsTheFirstEntryUnderItsGuid) {
  // Each stands for a HOB list: an end HOB (type 0xFFFF) alone, so that the
  // heap list's import finds nothing there.
  uint64_t a = 0xFFFF, b = 0xFFFF, c = 0xFFFF;
  const EFI_GUID other = standard::kPcdProtocolGuid<EFI_GUID>;
  struct Case {
    const char* name;
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    void* expected;
    size_t counted = ~size_t{0};  // NumberOfTableEntries, when not all the entries
  } cases[] = {
      {"no entries", {}, nullptr},
      {"first of two",
       {{other, &c}, {standard::kHobListGuid<EFI_GUID>, &a}, {standard::kHobListGuid<EFI_GUID>, &b}},
       &a},
      {"one half equal does not match",
       {{HalfEqual(0), &b}, {HalfEqual(1), &c}, {standard::kHobListGuid<EFI_GUID>, &a}},
       &a},
      {"none equal", {{HalfEqual(0), &b}, {HalfEqual(1), &c}}, nullptr},
      {"an entry past the count is not read",
       {{other, &c}, {standard::kHobListGuid<EFI_GUID>, &a}},
       nullptr,
       1},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    EFI_SYSTEM_TABLE st = *fw().SystemTable();
    st.NumberOfTableEntries = k.counted != ~size_t{0} ? k.counted : k.entries.size();
    st.ConfigurationTable = k.entries.empty() ? nullptr : k.entries.data();
    mHobList = &c;  // a stale value is never kept
    (void)RunConstructors(platform_.imageHandle(), &st);
    EXPECT_EQ(mHobList, k.expected);
  }
}

// A count of entries without a table to hold them finds no HOB list and
// reads nothing.
TEST_F(Entry, EntriesCountedWithoutATableFindNothing) {
  EFI_SYSTEM_TABLE st = *fw().SystemTable();
  st.NumberOfTableEntries = 3;
  st.ConfigurationTable = nullptr;
  int stale;
  mHobList = &stale;
  (void)RunConstructors(platform_.imageHandle(), &st);
  EXPECT_EQ(mHobList, nullptr);
}

TEST_F(Entry, HobListFromTheFirmwareConfigurationTable) {
  void* hobs = fw().InstallHobList(emu::HobBuilder().Bytes());
  ASSERT_EQ(Start(), standard::kSuccess);
  EXPECT_EQ(mHobList, hobs);
}

// S3 save support first (it needs only the service tables), then the HOB
// search, then the heap list, which imports the heap HOBs it finds there.
TEST_F(Entry, ConstructorsRunInTheirOrder) {
  fw().InstallHobList(emu::HobBuilder().AddHeapHob(0x1234, {1, 2, 3, 4}).Bytes());
  ASSERT_EQ(Start(), standard::kSuccess);

  LocateHeapBufferParams params{};
  params.BufferHandle = 0x1234;
  ASSERT_EQ(LocateHeapBuffer(&params), 0u);
  ASSERT_EQ(params.BufferSize, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(params.BufferPtr)[3], 4);

  const emu::PoolBlock* s3Record = fw().Block(reinterpret_cast<void*>(fw().Pcd64(296)));
  ASSERT_NE(s3Record, nullptr);
  const emu::PoolBlock* heapNode = fw().Block(static_cast<uint8_t*>(params.BufferPtr) - sizeof(HeapBuffer));
  ASSERT_NE(heapNode, nullptr);
  EXPECT_LT(s3Record->serial, heapNode->serial);
}

using Calls = std::vector<std::string>;

// The whole start-up, in order and with every memory type: S3 save support
// runs before the HOB list is looked for (it sees the stale pointer), the
// heap list after (it sees the list), the driver's work last.
TEST_F(Entry, StartUpSequence) {
  void* hobs = fw().InstallHobList(emu::HobBuilder().AddHeapHob(0x1234, {1, 2, 3, 4}).Bytes());
  int stale;
  mHobList = &stale;
  support::CallTexts calls(fw());
  calls.msrs = false;  // the S3 save and co-processor tests pin those
  calls.Name(fw().Interface(fw().HandlesWith(standard::kPcdProtocolGuid<EFI_GUID>).at(0),
                            standard::kPcdProtocolGuid<EFI_GUID>),
             "pcd");
  std::vector<void*> seen;
  calls.before = [&](const std::string& entry) {
    if (entry == "PcdGet64(296)" || entry == "LocateProtocol(HeapList, 0)") seen.push_back(mHobList);
  };
  ASSERT_EQ(Start(), standard::kSuccess);
  EXPECT_EQ(seen, (std::vector<void*>{&stale, hobs}));
  calls.Name(AdapterInfos(fw()).at(0), "aip");
  HeapListProtocol* list = static_cast<HeapListProtocol*>(
      fw().Interface(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).at(0),
                     standard::kHeapListProtocolGuid<EFI_GUID>));
  calls.Name(list, "heapList");
  calls.Name(reinterpret_cast<const void*>(&QelS3SaveBootScriptLockCallBack), "BootScriptLockCallBack");
  calls.Name(reinterpret_cast<const void*>(&QelS3SaveCloseTableCallBack), "CloseTableCallBack");
  // The platform's table, its published copy and the copy handed back.
  const std::string kTableAlloc = "AllocatePool(4, " + std::to_string(standard::kPlatformTableSize) + ") -> ";
  EXPECT_EQ(calls.Take(), (Calls{
                              // S3SaveConstructor
                              "LocateProtocol(Pcd, 0) -> pcd",
                              "PcdGet64(296)",
                              "AllocatePool(6, 16) -> pool1",
                              "PcdSet64(296, pool1)",
                              "CreateEvent(512, 8, BootScriptLockCallBack, 0) -> event1",
                              "RegisterProtocolNotify(ReadyToLock, event1) -> ?",
                              "SignalEvent(event1)",
                              "LocateProtocol(ReadyToLock, 0) = 0x800000000000000E",
                              "CreateEventEx(ReadyToBoot, 512, 8, CloseTableCallBack, 0) -> event2",
                              // HeapListConstructor: one heap HOB of 4 bytes
                              "LocateProtocol(HeapList, 0) = 0x800000000000000E",
                              "AllocatePool(4, 36) -> pool2",
                              "InstallProtocolInterface(HeapList, 0, 0, heapList) -> ?",
                              // HstiDriverEntry: the table, its publication
                              kTableAlloc + "pool3",
                              "LocateHandleBuffer(AdapterInformation, 2, 0) = 0x800000000000000E",
                              "AllocatePool(4, 56) -> pool4",
                              kTableAlloc + "pool5",
                              "InstallMultipleProtocolInterfaces(AdapterInformation, 0, aip) -> ?",
                              // and the verified byte through the instance
                              "LocateHandleBuffer(AdapterInformation, 2, 0) -> 1 buffer handles1",
                              "HandleProtocol(AdapterInformation, ?) -> aip",
                              "AllocatePool(4, 16) -> pool6",
                              "FreePool(pool6)",
                              kTableAlloc + "pool7",
                              "FreePool(handles1)",
                              // SetInformation checks and publishes a copy
                              kTableAlloc + "pool8",
                              "FreePool(pool8)",
                              "FreePool(pool7)",
                              "FreePool(pool3)",
                          }));
}

TEST_F(Entry, SuccessPublishesAndKeepsTheStartUpState) {
  ASSERT_EQ(Start(), standard::kSuccess);
  EXPECT_EQ(AdapterInfos(fw()).size(), 1u);
  // Nothing is torn down: every event the constructors created stays open,
  // and the heap list stays published.
  EXPECT_TRUE(fw().CloseCalls().empty());
  EXPECT_EQ(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
}

TEST_F(Entry, AWarningCountsAsSuccess) {
  fw().FailCall(emu::Service::InstallMultipleProtocolInterfaces, 1, standard::kWarnStaleData);
  EXPECT_EQ(Start(), standard::kWarnStaleData);
  EXPECT_TRUE(fw().CloseCalls().empty());
}

// An error from the driver's work: S3 save support closes whatever events
// start-up created, and the same status goes back to the dispatcher.
TEST_F(Entry, AlreadyPublishedTearsDownAndIsReturned) {
  Bytes earlier = MakeTable(1, kPlatformId);
  ASSERT_EQ(HstiSetTable(earlier.data(), earlier.size()), standard::kSuccess);
  const size_t eventsBefore = fw().OpenEventCount();
  EXPECT_EQ(Start(), standard::kAlreadyStarted);
  EXPECT_EQ(fw().OpenEventCount(), eventsBefore);
  EXPECT_FALSE(fw().CloseCalls().empty());
}

// The heap list this image published lives in its data, which the
// dispatcher unloads: it is withdrawn as well.
TEST_F(Entry, FailedInstallationTearsDownAndIsReturned) {
  fw().FailAlways(emu::Service::InstallMultipleProtocolInterfaces, standard::kDeviceError);
  const size_t eventsBefore = fw().OpenEventCount();
  EXPECT_EQ(Start(), standard::kDeviceError);
  EXPECT_EQ(fw().OpenEventCount(), eventsBefore);
  EXPECT_FALSE(fw().CloseCalls().empty());
  EXPECT_TRUE(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
}

}  // namespace
