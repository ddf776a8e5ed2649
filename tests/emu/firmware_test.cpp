// The emulated firmware's pool, failure injection, handle database and the
// protocols it brings (PCD, SMM Communication, Ready-To-Lock).
#include "emu/firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "emu/platform.h"
#include "emu/standard.h"

namespace {

// Exercises an emulated UEFI firmware through the same service tables a driver would call, then
// checks the outcome through the emulator's own inspection methods. Most tests allocate, install
// or locate through the boot services and compare the result with the firmware's bookkeeping: live
// blocks, serials, call counts and handle lists. Failures can be armed ahead of a call, which
// shows that a failed service leaves its outputs and the database as they were. Order matters
// throughout, since serials, counts and handle positions depend on every earlier call in the same
// test. The closing tests cover the byte patterns in new and freed blocks and how long freed
// blocks are held.
constexpr EFI_GUID kGuidA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kGuidB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kGuidC = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

// Planted in output variables before a call that should fail. If it is still there afterwards, the
// service did not write its output, which a null start value could not show. It is only compared,
// never dereferenced.
void* const kSentinel = reinterpret_cast<void*>(0x5A5A5A5A);

// GoogleTest builds a new fixture for each test, so serials, counters and armed failures start
// afresh, and exact figures such as an allocation count of 3 hold in any test order.
class Firmware : public ::testing::Test {
 protected:
  // Must stay the first member: fw_ and bs_ are initialised from it, and members are initialised
  // in declaration order.
  emu::Platform platform_;
  emu::Firmware& fw_ = platform_.firmware();
  EFI_BOOT_SERVICES* bs_ = fw_.BootServices();
  // Stand in for protocol interfaces by address alone; their values are not read. Three distinct
  // addresses show which installation a lookup returned, and &a_ also serves as a pointer that is
  // neither pool nor a handle.
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(Firmware, SystemTableIsWiredUp) {
  EFI_SYSTEM_TABLE* st = fw_.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, 0x5453595320494249ULL);
  EXPECT_EQ(st->BootServices, bs_);
  EXPECT_EQ(bs_->Hdr.HeaderSize, 376u);  // the header and 44 services of 8 bytes
  EXPECT_NE(st->RuntimeServices, nullptr);
  EXPECT_EQ(emu::Firmware::Current(), &fw_);
  EXPECT_EQ(fw_.CurrentTpl(), 4u);  // TPL_APPLICATION
}

TEST_F(Firmware, AllocatePoolValidatesTheMemoryType) {
  struct Case {
    uint32_t type;
    EFI_STATUS status;
  } cases[] = {{EfiLoaderCode, standard::kSuccess},
               {EfiBootServicesData, standard::kSuccess},
               {EfiRuntimeServicesData, standard::kSuccess},
               {EfiConventionalMemory, standard::kInvalidParameter},
               {14, standard::kInvalidParameter},
               {EfiMaxMemoryType, standard::kInvalidParameter},
               {0x6FFFFFFF, standard::kInvalidParameter}};
  for (const Case& c : cases) {
    void* p = kSentinel;
    EXPECT_EQ(bs_->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 16, &p), c.status) << c.type;
    if (c.status == standard::kSuccess) {
      ASSERT_TRUE(fw_.IsLive(p));
      EXPECT_EQ(fw_.Block(p)->type, c.type);
    } else {
      EXPECT_EQ(p, kSentinel) << c.type;
    }
  }
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, nullptr), standard::kInvalidParameter);
  EXPECT_EQ(fw_.AllocationCount(), 3u);
  EXPECT_EQ(fw_.LivePool().size(), 3u);
}

TEST_F(Firmware, PoolAccountingBySerialTypeAndBadFrees) {
  void* a;
  void* b;
  void* c;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 10, &a), standard::kSuccess);
  const uint64_t mark = fw_.AllocationCount();
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 20, &b), standard::kSuccess);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 0, &c), standard::kSuccess);
  EXPECT_EQ(fw_.Block(a)->serial, 1u);
  EXPECT_EQ(fw_.Block(b)->size, 20u);
  std::memset(b, 0xEE, 20);  // real memory of the size asked for

  auto since = fw_.LivePoolSince(mark);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].address, b);
  EXPECT_EQ(since[1].address, c);
  EXPECT_EQ(fw_.LivePool(EfiBootServicesData).size(), 2u);

  EXPECT_EQ(bs_->FreePool(b), standard::kSuccess);
  EXPECT_FALSE(fw_.IsLive(b));
  EXPECT_EQ(fw_.Block(b), nullptr);
  EXPECT_EQ(bs_->FreePool(b), standard::kInvalidParameter);    // twice
  EXPECT_EQ(bs_->FreePool(&a_), standard::kInvalidParameter);  // never pool
  EXPECT_EQ(bs_->FreePool(nullptr), standard::kInvalidParameter);
  EXPECT_EQ(fw_.BadFreeCount(), 3u);
  EXPECT_EQ(fw_.LivePool().size(), 2u);  // a and c are released with the firmware
}

TEST_F(Firmware, InjectedFailuresDoNothingAndAreCounted) {
  void* p = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p), standard::kSuccess);
  fw_.FailCall(emu::Service::AllocatePool, 2, standard::kDeviceError);
  void* first = kSentinel;
  void* second = kSentinel;
  void* third = kSentinel;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &first), standard::kSuccess);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &second), standard::kDeviceError);
  EXPECT_EQ(second, kSentinel);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &third), standard::kSuccess);  // one shot
  EXPECT_EQ(fw_.CallCount(emu::Service::AllocatePool), 4u);
  EXPECT_EQ(fw_.AllocationCount(), 3u);

  fw_.FailAlways(emu::Service::FreePool, standard::kAborted);
  EXPECT_EQ(bs_->FreePool(p), standard::kAborted);
  EXPECT_EQ(bs_->FreePool(p), standard::kAborted);
  EXPECT_TRUE(fw_.IsLive(p));  // the failed release kept it
  EXPECT_EQ(fw_.BadFreeCount(), 0u);
  fw_.ClearFailures();
  EXPECT_EQ(bs_->FreePool(p), standard::kSuccess);

  EFI_HANDLE h = nullptr;
  fw_.FailCall(emu::Service::InstallProtocolInterface, 1);
  EXPECT_EQ(bs_->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &a_), standard::kOutOfResources);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(fw_.HandlesWith(kGuidA).empty());
  EXPECT_EQ(fw_.InjectedFailureCount(), 4u);
}

TEST_F(Firmware, HandlesKeepCreationOrderAndLocateFindsTheFirst) {
  const size_t before = fw_.HandleCount();
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a_), standard::kSuccess);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidB, EFI_NATIVE_INTERFACE, &b_), standard::kSuccess);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h3, &kGuidA, EFI_NATIVE_INTERFACE, &c_), standard::kSuccess);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &b_), standard::kSuccess);
  EXPECT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &c_),
            standard::kInvalidParameter);
  EXPECT_EQ(fw_.HandleCount(), before + 3);
  EXPECT_EQ(fw_.HandlesWith(kGuidA), (std::vector<EFI_HANDLE>{h1, h2, h3}));

  void* found = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), standard::kSuccess);
  EXPECT_EQ(found, &a_);
  found = kSentinel;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidC, nullptr, &found), standard::kNotFound);
  EXPECT_EQ(found, kSentinel);
  EXPECT_EQ(bs_->HandleProtocol(h2, &kGuidB, &found), standard::kSuccess);
  EXPECT_EQ(found, &b_);
  EXPECT_EQ(bs_->HandleProtocol(h1, &kGuidB, &found), standard::kUnsupported);
  EXPECT_EQ(bs_->HandleProtocol(&a_, &kGuidB, &found), standard::kInvalidParameter);

  // Uninstalling the first handle's only protocol removes the handle.
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kGuidA, &b_), standard::kNotFound);  // wrong interface
  ASSERT_EQ(bs_->UninstallProtocolInterface(h1, &kGuidA, &a_), standard::kSuccess);
  EXPECT_EQ(fw_.HandleCount(), before + 2);
  EXPECT_EQ(bs_->HandleProtocol(h1, &kGuidA, &found), standard::kInvalidParameter);
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), standard::kSuccess);
  EXPECT_EQ(found, &b_);

  ASSERT_EQ(bs_->ReinstallProtocolInterface(h3, &kGuidA, &c_, &a_), standard::kSuccess);
  EXPECT_EQ(fw_.Interface(h3, kGuidA), &a_);
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h3, &kGuidA, &c_, &a_), standard::kNotFound);
}

// The per-protocol lists keep creation order, whatever the order in which
// the protocols came and went, and forget handles that were dropped.
TEST_F(Firmware, ProtocolListsFollowRemovalAndReinstallation) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(fw_.Install(&h1, kGuidA, &a_), standard::kSuccess);
  ASSERT_EQ(fw_.Install(&h2, kGuidA, &b_), standard::kSuccess);
  ASSERT_EQ(fw_.Install(&h2, kGuidB, &b_), standard::kSuccess);
  ASSERT_EQ(fw_.Install(&h3, kGuidA, &c_), standard::kSuccess);
  ASSERT_EQ(fw_.Uninstall(h2, kGuidA, &b_), standard::kSuccess);
  EXPECT_EQ(fw_.HandlesWith(kGuidA), (std::vector<EFI_HANDLE>{h1, h3}));
  ASSERT_EQ(fw_.Install(&h2, kGuidA, &a_), standard::kSuccess);  // back on the middle handle
  EXPECT_EQ(fw_.HandlesWith(kGuidA), (std::vector<EFI_HANDLE>{h1, h2, h3}));

  ASSERT_EQ(fw_.Uninstall(h1, kGuidA, &a_), standard::kSuccess);  // h1 is gone for good
  EXPECT_EQ(fw_.Install(&h1, kGuidA, &a_), standard::kInvalidParameter);
  void* found = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), standard::kSuccess);
  EXPECT_EQ(found, &a_);  // h2's
  ASSERT_EQ(fw_.Uninstall(h2, kGuidA, &a_), standard::kSuccess);
  ASSERT_EQ(fw_.Uninstall(h3, kGuidA, &c_), standard::kSuccess);
  EXPECT_TRUE(fw_.HandlesWith(kGuidA).empty());
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), standard::kNotFound);
  EXPECT_EQ(fw_.HandlesWith(kGuidB), (std::vector<EFI_HANDLE>{h2}));

  UINTN count = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), standard::kSuccess);
  ASSERT_EQ(count, fw_.HandleCount());
  EXPECT_EQ(all[count - 1], h2);
  EXPECT_EQ(bs_->FreePool(all), standard::kSuccess);
}

// Freed blocks leave the middle of the allocation order; the rest keeps it.
TEST_F(Firmware, PoolKeepsAllocationOrderAcrossFrees) {
  std::vector<void*> blocks(6);
  for (void*& b : blocks) ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 4, &b), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(blocks[1]), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(blocks[4]), standard::kSuccess);
  void* late = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 4, &late), standard::kSuccess);
  std::vector<void*> live;
  for (const emu::PoolBlock& b : fw_.LivePool()) live.push_back(b.address);
  EXPECT_EQ(live, (std::vector<void*>{blocks[0], blocks[2], blocks[3], blocks[5], late}));
  EXPECT_EQ(fw_.Block(late)->serial, 7u);
  EXPECT_EQ(fw_.LivePoolSince(3).size(), 3u);
}

TEST_F(Firmware, LocateHandleBufferGivesAPoolArrayInHandleOrder) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(fw_.Install(&h1, kGuidA, &a_), standard::kSuccess);
  ASSERT_EQ(fw_.Install(&h2, kGuidA, &b_), standard::kSuccess);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles), standard::kSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  const emu::PoolBlock* block = fw_.Block(handles);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(block->size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->FreePool(handles), standard::kSuccess);
  // The array is a pool allocation like any other: counted, and it can fail.
  EXPECT_EQ(fw_.AllocationCount(), 1u);
  EXPECT_EQ(fw_.CallCount(emu::Service::AllocatePool), 1u);
  fw_.FailCall(emu::Service::AllocatePool, 1);
  count = 7;
  handles = static_cast<EFI_HANDLE*>(kSentinel);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles),
            standard::kOutOfResources);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(handles, kSentinel);

  count = 7;
  handles = static_cast<EFI_HANDLE*>(kSentinel);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &count, &handles), standard::kNotFound);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(handles, kSentinel);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, nullptr, &handles),
            standard::kInvalidParameter);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, nullptr),
            standard::kInvalidParameter);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &handles),
            standard::kInvalidParameter);
  EXPECT_TRUE(fw_.LivePool().empty());
}

TEST_F(Firmware, MultipleInterfacesAreAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kGuidA, &a_, &kGuidB, &b_, nullptr),
            standard::kSuccess);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fw_.Interface(h, kGuidA), &a_);
  EXPECT_EQ(fw_.Interface(h, kGuidB), &b_);

  // C is new but B is already there: neither goes in.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kGuidC, &c_, &kGuidB, &b_, nullptr),
            standard::kInvalidParameter);
  EXPECT_EQ(fw_.Interface(h, kGuidC), nullptr);
  // The same GUID twice in one call.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidC, &c_, &kGuidC, &a_, nullptr),
            standard::kInvalidParameter);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_TRUE(fw_.HandlesWith(kGuidC).empty());

  // A matches, C is not there: A stays.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a_, &kGuidC, &c_, nullptr),
            standard::kInvalidParameter);
  EXPECT_EQ(fw_.Interface(h, kGuidA), &a_);
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a_, &kGuidB, &b_, nullptr),
            standard::kSuccess);
  EXPECT_TRUE(fw_.HandlesWith(kGuidA).empty());
  EXPECT_EQ(fw_.CallCount(emu::Service::InstallMultipleProtocolInterfaces), 3u);
}

TEST_F(Firmware, PcdServesTokensUntilRemoved) {
  PCD_PROTOCOL* pcd = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void**>(&pcd)),
            standard::kSuccess);
  EXPECT_EQ(pcd->Get64(296), 0u);  // unset
  fw_.SetPcd64(297, 0x1234);
  EXPECT_EQ(pcd->Get64(297), 0x1234u);
  EXPECT_EQ(pcd->Set64(296, 0xFEEDFACECAFEBEEFULL), standard::kSuccess);
  EXPECT_EQ(pcd->Set64(296, 7), standard::kSuccess);
  EXPECT_EQ(fw_.Pcd64(296), 7u);
  EXPECT_EQ(fw_.PcdSetCount(296), 2u);
  EXPECT_EQ(fw_.PcdSetCount(297), 0u);  // test-side sets are not counted
  fw_.FailCall(emu::Service::PcdSet64, 1, standard::kDeviceError);
  EXPECT_EQ(pcd->Set64(296, 9), standard::kDeviceError);
  EXPECT_EQ(fw_.Pcd64(296), 7u);

  fw_.RemovePcdProtocol();
  void* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kPcdProtocolGuid, nullptr, &found), standard::kNotFound);
}

TEST_F(Firmware, SmmCommunicationRecordsEachMessage) {
  void* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kSmmCommunicationProtocolGuid, nullptr, &found), standard::kNotFound);
  fw_.InstallSmmCommunication(standard::kDeviceError);
  ASSERT_EQ(bs_->LocateProtocol(&kSmmCommunicationProtocolGuid, nullptr, &found), standard::kSuccess);
  auto* smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(found);

  uint8_t message[40] = {};
  for (size_t i = 0; i < sizeof(message); i++) message[i] = static_cast<uint8_t>(i);
  UINTN size = sizeof(message);
  EXPECT_EQ(smm->Communicate(smm, message, &size), standard::kDeviceError);
  message[0] = 0xFF;  // the record is a copy
  ASSERT_EQ(fw_.SmmMessages().size(), 1u);
  const emu::SmmMessage& m = fw_.SmmMessages()[0];
  EXPECT_EQ(m.commSize, 40u);
  EXPECT_EQ(m.buffer, message);
  ASSERT_EQ(m.bytes.size(), 40u);
  EXPECT_EQ(m.bytes[0], 0u);
  EXPECT_EQ(m.bytes[39], 39u);
}

TEST_F(Firmware, UnprovidedMembersAbortNamingTheService) {
  // The death test runs its statement in a child process, so the abort does not end this one. The
  // cast gives the table entry a signature that can be called with one argument.
  EXPECT_DEATH(reinterpret_cast<EFI_STATUS(EFIAPI*)(UINTN)>(bs_->Stall)(1), "Stall");
  PCD_PROTOCOL* pcd =
      static_cast<PCD_PROTOCOL*>(fw_.Interface(fw_.HandlesWith(kPcdProtocolGuid)[0], kPcdProtocolGuid));
  EXPECT_DEATH(pcd->Get32(1), "PCD Get32");
}

}  // namespace

// --- Pool patterns ------------------------------------------------------------

// A new block holds 0xAF in every byte, a freed one 0xDF, so neither a
// missing zero-fill nor a read of freed memory can pass for zeros.
TEST_F(Firmware, PoolFillsNewBlocksAndOverwritesFreedOnes) {
  for (uint64_t size : {1u, 7u, 8u, 33u, 4096u}) {
    void* p = nullptr;
    ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, size, &p), standard::kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size),
              std::vector<uint8_t>(size, 0xAF))
        << size;
    std::memset(p, 0, size);
    ASSERT_EQ(bs_->FreePool(p), standard::kSuccess);
    EXPECT_EQ(fw_.FreedBytes(p), std::vector<uint8_t>(size, 0xDF)) << size;
  }
  // LocateHandleBuffer's array is pool like any other.
  UINTN count = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(all), standard::kSuccess);
  EXPECT_EQ(fw_.FreedBytes(all), std::vector<uint8_t>(count * 8, 0xDF));
  EXPECT_EQ(fw_.FreedBytes(&a_), std::nullopt);
}

TEST_F(Firmware, ZeroedPoolOnRequest) {
  void* p = nullptr;
  fw_.SetZeroedPool(true);
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 24, &p), standard::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 24),
            std::vector<uint8_t>(24, 0));
  ASSERT_EQ(bs_->FreePool(p), standard::kSuccess);
  EXPECT_EQ(fw_.FreedBytes(p), std::vector<uint8_t>(24, 0xDF));  // freed blocks are still overwritten
  fw_.SetZeroedPool(false);
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 24, &p), standard::kSuccess);
  EXPECT_EQ(static_cast<uint8_t*>(p)[23], 0xAF);
}

// Freed addresses are not handed out again, so a stale pointer never aliases
// a new block and a second FreePool of it is always refused.
TEST_F(Firmware, FreedBlocksAreQuarantined) {
  void* freed = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, &freed), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(freed), standard::kSuccess);
  for (int i = 0; i < 64; i++) {
    void* p = nullptr;
    ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, &p), standard::kSuccess);
    ASSERT_NE(p, freed) << i;
    ASSERT_EQ(bs_->FreePool(p), standard::kSuccess);
  }
  EXPECT_EQ(bs_->FreePool(freed), standard::kInvalidParameter);
  EXPECT_EQ(fw_.BadFreeCount(), 1u);
}

// The quarantine holds 64 MiB; past that the oldest blocks go back to the host.
TEST_F(Firmware, QuarantineReleasesTheOldestPastItsBudget) {
  constexpr uint64_t kBig = 40ULL << 20;
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, kBig, &first), standard::kSuccess);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, kBig, &second), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(first), standard::kSuccess);
  EXPECT_TRUE(fw_.FreedBytes(first).has_value());
  ASSERT_EQ(bs_->FreePool(second), standard::kSuccess);
  EXPECT_FALSE(fw_.FreedBytes(first).has_value());
  EXPECT_TRUE(fw_.FreedBytes(second).has_value());
}

// A write into a freed block ends the run (under AddressSanitizer at the
// write itself).
TEST_F(Firmware, WriteAfterFreeEndsTheRun) {
  uint8_t* p = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 12, reinterpret_cast<void**>(&p)), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(p), standard::kSuccess);
  fw_.CheckFreedPool();  // untouched: passes
  EXPECT_DEATH(
      {
        volatile uint8_t* q = p + 11;
        *q = 0xDE;
        fw_.CheckFreedPool();
      },
      "written after FreePool: byte 11 is 0xDE|use-after-poison");
}
