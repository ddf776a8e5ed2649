// The heap buffer list of one driver: creation and publication, buffer
// creation and look-up, the import of heap HOBs from sound and malformed HOB
// lists, and the fatal stops on allocation and installation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/hob_builder.h"
#include "emu/standard.h"
#include "tests/heap/heap_test_util.h"
#include "tests/support/access.h"
#include "tests/support/calls.h"
#include "tests/support/stop.h"

namespace {

using namespace heap_test;
using support::Port80Words;
using Bytes = std::vector<uint8_t>;

class HeapList : public ::testing::Test {
 protected:
  emu::Firmware& fw() { return platform_.firmware(); }

  EFI_STATUS Construct(const emu::HobBuilder& hobs, bool withEnd = true, bool withHandoff = true) {
    mHobList = fw().InstallHobList(hobs.Bytes(withEnd, withHandoff));
    return HeapListConstructor();
  }

  std::vector<uint32_t> Nodes() {
    HeapListProtocol* list = PublishedList(fw());
    return list == nullptr ? std::vector<uint32_t>{} : ListHandles(&list->ListHead);
  }

  emu::Platform platform_;
};

// A GUID extension HOB built byte by byte, for lengths HobBuilder would not
// make consistent.
Bytes RawHob(uint16_t type, uint16_t length, const Bytes& body) {
  // Sized once and filled in place: g++ 12 at -O2 misreads a vector insert
  // behind an 8-byte prefix as an out-of-bounds copy.
  Bytes out(8 + body.size(), 0);
  std::memcpy(&out[0], &type, 2);
  std::memcpy(&out[2], &length, 2);
  if (!body.empty()) std::memcpy(&out[8], body.data(), body.size());
  return out;
}

// The body of a heap HOB (name, header, data) whose header claims `size`
// data bytes while `dataBytes` follow.
Bytes HeapHobBody(uint32_t handle, uint32_t size, size_t dataBytes) {
  Bytes body(16 + 16 + dataBytes, 0);
  std::memcpy(&body[0], &standard::kHeapHobGuid<EFI_GUID>, 16);
  HeapBufferHeader h = {0x50414548u, handle, size, 1, 1, {0, 0}};
  std::memcpy(&body[16], &h, 16);
  return body;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// The handles imported from a HOB list on a fresh platform; the constructor
// must finish within the budget.
std::vector<uint32_t> ImportedFrom(const Bytes& hobList) {
  emu::Platform platform;
  mHobList = platform.firmware().InstallHobList(hobList);
  bool finished = platform.RunBudgeted(support::kStopBudget,
                                       [] { EXPECT_EQ(HeapListConstructor(), standard::kSuccess); });
  EXPECT_TRUE(finished);
  HeapListProtocol* list = PublishedList(platform.firmware());
  EXPECT_NE(list, nullptr);
  return list == nullptr ? std::vector<uint32_t>{0xDEAD} : ListHandles(&list->ListHead);
}

TEST_F(HeapList, CreatesAnEmptyListAndPublishesIt) {
  mHobList = nullptr;
  EXPECT_EQ(HeapListConstructor(), standard::kSuccess);
  HeapListProtocol* list = PublishedList(fw());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Revision, 1u);
  EXPECT_EQ(list->ListHead.ForwardLink, &list->ListHead);
  EXPECT_EQ(list->ListHead.BackLink, &list->ListHead);
  // The record is module data, not pool.
  EXPECT_FALSE(fw().IsLive(list));

  Located l = Locate(0xA019);
  EXPECT_EQ(l.status, kStatusExistsOrNotFound);
  EXPECT_EQ(l.size, 0u);
  EXPECT_EQ(l.ptr, nullptr);
}

TEST_F(HeapList, NewBuffersAreZeroedNodesAtTheTail) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  Allocated a = Allocate(0xA03D, 524, 4);
  Allocated b = Allocate(0x77, 5, 1);
  ASSERT_EQ(a.status, kStatusOk);
  ASSERT_EQ(b.status, kStatusOk);

  HeapBuffer* node = NodeOf(a.ptr);
  const emu::PoolBlock* block = fw().Block(node);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 32u + 524u);
  EXPECT_EQ(block->type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  EXPECT_EQ(node->Header.Signature, 0x50414548u);
  EXPECT_EQ(node->Header.BufferHandle, 0xA03Du);
  EXPECT_EQ(node->Header.BufferSize, 524u);
  EXPECT_EQ(node->Header.Persistence, 4);
  EXPECT_EQ(node->Header.Valid, 1);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(a.ptr), static_cast<uint8_t*>(a.ptr) + 524), Bytes(524, 0));
  EXPECT_EQ(Nodes(), (std::vector<uint32_t>{0xA03D, 0x77}));

  Located l = Locate(0x77);
  EXPECT_EQ(l.status, kStatusOk);
  EXPECT_EQ(l.size, 5u);
  EXPECT_EQ(l.ptr, b.ptr);
}

TEST_F(HeapList, PersistenceSelectsThePool) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  const struct {
    uint8_t persistence;
    EFI_MEMORY_TYPE type;
  } cases[] = {{1, EFI_MEMORY_TYPE{standard::kBootServicesData}},
               {7, EFI_MEMORY_TYPE{standard::kBootServicesData}},
               {8, EFI_MEMORY_TYPE{standard::kRuntimeServicesData}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.persistence));
    Allocated a = Allocate(0x1000 + c.persistence, 16, c.persistence);
    ASSERT_EQ(a.status, kStatusOk);
    EXPECT_EQ(fw().Block(NodeOf(a.ptr))->type, c.type);
  }
}

using Calls = std::vector<std::string>;

// The emulated pool never comes back zeroed: a new buffer's zeros are the
// driver's, and its node is the one allocation made.
TEST_F(HeapList, NewBufferIsFilledWithZero) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  support::CallTexts calls(fw());
  Allocated a = Allocate(0xA03D, 524, 4);
  ASSERT_EQ(a.status, kStatusOk);
  EXPECT_EQ(calls.Take(), Calls{"AllocatePool(4, 556) -> pool1"});
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(a.ptr), static_cast<uint8_t*>(a.ptr) + 524), Bytes(524, 0));
  // The header at 16 of the node: signature, handle, size, persistence 4, valid 1.
  const uint8_t header[16] = {0x48, 0x45, 0x41, 0x50, 0x3D, 0xA0, 0, 0, 0x0C, 0x02, 0, 0, 4, 1};
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(NodeOf(a.ptr)) + 16, header, 14), 0);
}

// Every persistence value: 1 to 8 are taken, 8 in runtime-services data
// and 1 to 7 in boot-services data; the rest are refused before any pool is
// asked for.
TEST_F(HeapList, PoolOfEveryPersistenceValue) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  support::CallTexts calls(fw());
  for (int p = 0; p <= 255; p++) {
    SCOPED_TRACE(p);
    Allocated a = Allocate(0x1000 + p, 16, static_cast<uint8_t>(p));
    if (p >= 1 && p <= 8) {
      EXPECT_EQ(a.status, kStatusOk);
      EXPECT_EQ(calls.Take(), Calls{(p == 8 ? "AllocatePool(6, 48) -> pool" : "AllocatePool(4, 48) -> pool") +
                                    std::to_string(p)});
    } else {
      EXPECT_EQ(a.status, kStatusBadPersistence);
      EXPECT_EQ(calls.Take(), Calls{});
    }
  }
}

// The import takes a heap HOB of any persistence: 8 gives runtime-services
// data, every other value boot-services data. The constructor's whole
// sequence: the look-up, one node per HOB in list order, the installation.
TEST_F(HeapList, ImportPoolOfEveryPersistenceValue) {
  emu::HobBuilder hobs;
  for (int p = 0; p <= 255; p++)
    hobs.AddHeapHob(0x2000 + p, Pattern(8, static_cast<uint8_t>(p)), static_cast<uint8_t>(p));
  mHobList = fw().InstallHobList(hobs.Bytes());
  support::CallTexts calls(fw());
  ASSERT_EQ(HeapListConstructor(), standard::kSuccess);
  HeapListProtocol* list = PublishedList(fw());
  ASSERT_NE(list, nullptr);
  calls.Name(list, "list");

  // No other image published a list: the look-up finds none.
  Calls expected{"LocateProtocol(HeapList, 0) = 0x800000000000000E"};
  for (int p = 0; p <= 255; p++)
    expected.push_back((p == 8 ? "AllocatePool(6, 40) -> pool" : "AllocatePool(4, 40) -> pool") +
                       std::to_string(p + 1));
  // On a new handle, as a native interface.
  expected.push_back("InstallProtocolInterface(HeapList, 0, 0, list) -> ?");
  EXPECT_EQ(calls.Take(), expected);

  std::vector<uint32_t> handles;
  for (int p = 0; p <= 255; p++) handles.push_back(0x2000 + p);
  EXPECT_EQ(ListHandles(&list->ListHead), handles);
  for (int p = 0; p <= 255; p++) {
    Located l = Locate(0x2000 + p);
    ASSERT_EQ(l.status, kStatusOk);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(l.ptr), static_cast<uint8_t*>(l.ptr) + 8),
              Pattern(8, static_cast<uint8_t>(p)));
  }
}

TEST_F(HeapList, RefusalsWriteNothing) {
  ASSERT_EQ(Construct(emu::HobBuilder().AddHeapHob(0x10, Pattern(8, 1))), standard::kSuccess);
  ASSERT_EQ(Allocate(0x20, 8, 2).status, kStatusOk);
  const uint64_t allocations = fw().AllocationCount();
  const struct {
    const char* name;
    uint32_t handle;
    uint8_t persistence;
    uint32_t expected;
  } cases[] = {
      // The persistence is looked at before the handle.
      {"persistence 0, new handle", 0x30, 0, kStatusBadPersistence},
      {"persistence 9, new handle", 0x30, 9, kStatusBadPersistence},
      {"persistence 0, existing handle", 0x20, 0, kStatusBadPersistence},
      {"persistence 9, existing handle", 0x10, 9, kStatusBadPersistence},
      {"handle made here", 0x20, 8, kStatusExistsOrNotFound},
      {"handle from a HOB", 0x10, 1, kStatusExistsOrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Allocated a = Allocate(c.handle, 100, c.persistence);
    EXPECT_EQ(a.status, c.expected);
    EXPECT_EQ(a.ptr, reinterpret_cast<void*>(0x5A5A));
  }
  EXPECT_EQ(fw().AllocationCount(), allocations);
  EXPECT_EQ(Locate(0x20).size, 8u);
}

TEST_F(HeapList, SizeZeroHoldsOnlyTheNode) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  Allocated a = Allocate(0x40, 0, 1);
  ASSERT_EQ(a.status, kStatusOk);
  EXPECT_EQ(static_cast<uint8_t*>(a.ptr), reinterpret_cast<uint8_t*>(NodeOf(a.ptr)) + 32);
  EXPECT_EQ(fw().Block(NodeOf(a.ptr))->size, 32u);
  Located l = Locate(0x40);
  EXPECT_EQ(l.status, kStatusOk);
  EXPECT_EQ(l.size, 0u);
  EXPECT_EQ(l.ptr, a.ptr);
}

TEST_F(HeapList, ImportsHeapHobsInListOrder) {
  const Bytes first = Pattern(13, 3), second = Pattern(13, 90), runtime = Pattern(9, 40);
  emu::HobBuilder hobs;
  hobs.AddHeapHob(0x100, first)
      .AddGuidHob(standard::kHobListGuid<EFI_GUID>, Pattern(20, 0))  // another GUID: stepped over
      .AddHeapHob(0x101, {})
      .AddHeapHob(0x100, second)
      .AddHeapHob(0x102, runtime, 8);
  ASSERT_EQ(Construct(hobs), standard::kSuccess);

  // Duplicates are both imported; the first in the HOB list is found.
  EXPECT_EQ(Nodes(), (std::vector<uint32_t>{0x100, 0x101, 0x100, 0x102}));
  Located l = Locate(0x100);
  ASSERT_EQ(l.status, kStatusOk);
  EXPECT_EQ(l.size, 13u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(l.ptr), static_cast<uint8_t*>(l.ptr) + 13), first);
  EXPECT_EQ(Locate(0x101).size, 0u);
  Located rt = Locate(0x102);
  EXPECT_EQ(fw().Block(NodeOf(rt.ptr))->type, EFI_MEMORY_TYPE{standard::kRuntimeServicesData});
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(rt.ptr), static_cast<uint8_t*>(rt.ptr) + 9), runtime);
  // The copy is the driver's own, not the HOB's memory.
  EXPECT_TRUE(fw().IsLive(NodeOf(l.ptr)));
}

TEST(HeapHobImport, UnsoundHeapHobsAreSkipped) {
  const struct {
    const char* name;
    Bytes hob;
  } cases[] = {
      {"signature", emu::HobBuilder().AddHeapHob(0x200, Pattern(8, 0), 1, 1, 0x50414549).Bytes(false, false)},
      {"valid 0", emu::HobBuilder().AddHeapHob(0x200, Pattern(8, 0), 1, 0).Bytes(false, false)},
      {"valid 2", emu::HobBuilder().AddHeapHob(0x200, Pattern(8, 0), 1, 2).Bytes(false, false)},
      // HobLength 48 holds 8 data bytes; the header claims 9.
      {"data past HobLength", RawHob(4, 48, HeapHobBody(0x200, 9, 8))},
      // Room for the name but not for the heap header.
      {"no room for the header", RawHob(4, 32, Prefix(HeapHobBody(0x200, 0, 0), 24))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::HobBuilder hobs;
    hobs.AddRaw(c.hob).AddHeapHob(0x201, Pattern(4, 0));
    EXPECT_EQ(ImportedFrom(hobs.Bytes()), std::vector<uint32_t>{0x201});
  }
}

// A HOB list from an earlier phase may be damaged: the walk ends, never
// loops, never steps back and never reads past the list's declared end.
TEST(HeapHobImport, MalformedHobListsEndTheWalk) {
  const struct {
    const char* name;
    Bytes between;  // raw HOBs between heap HOB 0x300 and heap HOB 0x301
    bool withEnd;
    bool withHandoff;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"HobLength 0", RawHob(3, 0, {}), true, true, {0x300}},
      {"HobLength 4", RawHob(3, 4, {}), true, true, {0x300}},
      {"HobLength past the end", RawHob(3, 0xFFF8, {}), true, true, {0x300}},
      {"heap HOB past the end", RawHob(4, 0xFFF8, HeapHobBody(0x302, 0, 0)), true, true, {0x300}},
      {"no end HOB", {}, false, true, {0x300, 0x301}},
      // Without a handoff HOB the list is walked to its end HOB.
      {"no handoff HOB", {}, true, false, {0x300, 0x301}},
      {"no handoff HOB, HobLength 0", RawHob(3, 0, {}), true, false, {0x300}},
      // Type 0xFFFF ends the list even when more HOBs follow it.
      {"no handoff HOB, end HOB before the last", RawHob(0xFFFF, 8, {}), true, false, {0x300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::HobBuilder hobs;
    hobs.AddHeapHob(0x300, Pattern(8, 0)).AddRaw(c.between).AddHeapHob(0x301, Pattern(8, 0));
    EXPECT_EQ(ImportedFrom(hobs.Bytes(c.withEnd, c.withHandoff)), c.expected);
  }
}

// The handoff HOB's EfiEndOfHobList bounds the walk even when an end HOB
// lies further on: a HOB that reaches past it is not read.
TEST(HeapHobImport, HandoffEndBoundsTheWalk) {
  emu::HobBuilder hobs;
  hobs.AddHeapHob(0x310, Pattern(8, 0)).AddHeapHob(0x311, Pattern(8, 0));
  const Bytes bytes = hobs.Bytes();
  // Handoff 56 bytes, heap HOB 0x310 of 48 bytes, then 0x311.
  const struct {
    const char* name;
    uint64_t end;  // EfiEndOfHobList, from the list's start
    std::vector<uint32_t> expected;
  } cases[] = {
      {"end behind the first heap HOB", 56 + 48, {0x310}},
      {"end inside the first heap HOB", 56 + 47, {}},
      {"end inside the handoff HOB", 8, {}},
      {"end below the list", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    auto* list = static_cast<uint8_t*>(platform.firmware().InstallHobList(bytes));
    const uint64_t end = c.end == 0 ? 0 : reinterpret_cast<uintptr_t>(list) + c.end;
    std::memcpy(list + 48, &end, 8);
    mHobList = list;
    EXPECT_EQ(HeapListConstructor(), standard::kSuccess);
    HeapListProtocol* published = PublishedList(platform.firmware());
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(ListHandles(&published->ListHead), c.expected);
  }
}

// A first HOB of the handoff type that is too short for a handoff HOB
// declares no end: its EfiEndOfHobList field would lie in the next HOB
// (here a zero there, which as an end would import nothing). The list is
// walked to its end HOB.
TEST(HeapHobImport, ShortHandoffHobDeclaresNoEnd) {
  emu::HobBuilder hobs;
  hobs.AddRaw(RawHob(1, 24, Bytes(16, 0))).AddRaw(RawHob(3, 32, Bytes(24, 0)));
  hobs.AddHeapHob(0x320, Pattern(8, 0)).AddHeapHob(0x321, Pattern(8, 0));
  EXPECT_EQ(ImportedFrom(hobs.Bytes(true, false)), (std::vector<uint32_t>{0x320, 0x321}));
}

TEST_F(HeapList, AllocationFailureStopsThenFails) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  const struct {
    uint8_t persistence;
    uint32_t code;
  } cases[] = {{8, 0x70177}, {3, 0x70180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.persistence));
    MachineLogClear();
    fw().FailCall(emu::Service::AllocatePool, 1);
    Allocated a{};
    EXPECT_TRUE(support::ReleasedAt(platform_, c.code, [&] { a = Allocate(0x50, 64, c.persistence); }));
    EXPECT_EQ(a.status, kStatusNoMemory);
    EXPECT_EQ(a.ptr, nullptr);
    EXPECT_EQ(Port80Words(), std::vector<uint32_t>{c.code});
    EXPECT_EQ(Locate(0x50).status, kStatusExistsOrNotFound);
  }
  EXPECT_TRUE(Nodes().empty());
}

TEST_F(HeapList, AllocationFailureWithoutDebuggerHolds) {
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);
  fw().FailCall(emu::Service::AllocatePool, 1);
  EXPECT_TRUE(support::HeldAt(platform_, 0x70180, [] { (void)Allocate(0x50, 64, 1); }));
}

TEST(HeapHobImport, AllocationFailureSkipsThatHob) {
  const struct {
    uint64_t failing;
    uint32_t code;
    std::vector<uint32_t> expected;
  } cases[] = {{1, 0x70177, {0x401}}, {2, 0x70180, {0x400}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    emu::Platform platform;
    platform.firmware().FailCall(emu::Service::AllocatePool, c.failing);
    emu::HobBuilder hobs;
    hobs.AddHeapHob(0x400, Pattern(8, 0), 8).AddHeapHob(0x401, Pattern(8, 0), 1);
    mHobList = platform.firmware().InstallHobList(hobs.Bytes());
    EXPECT_TRUE(
        support::ReleasedAt(platform, c.code, [] { EXPECT_EQ(HeapListConstructor(), standard::kSuccess); }));
    EXPECT_EQ(Port80Words(), std::vector<uint32_t>{c.code});
    HeapListProtocol* list = PublishedList(platform.firmware());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListHandles(&list->ListHead), c.expected);
  }
}

TEST_F(HeapList, InstallFailureStopsAndKeepsTheListForThisDriver) {
  fw().FailCall(emu::Service::InstallProtocolInterface, 1, standard::kDeviceError);
  EXPECT_TRUE(support::ReleasedAt(platform_, 0x70268, [&] {
    EXPECT_EQ(Construct(emu::HobBuilder().AddHeapHob(0x60, Pattern(4, 0))), standard::kDeviceError);
  }));
  EXPECT_EQ(Port80Words(), std::vector<uint32_t>{0x70268});
  EXPECT_TRUE(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
  EXPECT_EQ(Locate(0x60).status, kStatusOk);
  Allocated a = Allocate(0x61, 4, 1);
  EXPECT_EQ(a.status, kStatusOk);
  EXPECT_EQ(Locate(0x61).ptr, a.ptr);
  // Nothing of this image is published, so there is nothing to withdraw.
  HeapListDestructor();
  EXPECT_EQ(fw().CallCount(emu::Service::UninstallProtocolInterface), 0u);
}

TEST_F(HeapList, JoinsAPublishedListWithoutImporting) {
  HeapListProtocol other = {1, {&other.ListHead, &other.ListHead}};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(fw().Install(&handle, standard::kHeapListProtocolGuid<EFI_GUID>, &other), standard::kSuccess);

  ASSERT_EQ(Construct(emu::HobBuilder().AddHeapHob(0x70, Pattern(4, 0))), standard::kSuccess);
  EXPECT_EQ(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
  EXPECT_TRUE(ListHandles(&other.ListHead).empty());
  Allocated a = Allocate(0x71, 4, 1);
  ASSERT_EQ(a.status, kStatusOk);
  EXPECT_EQ(ListHandles(&other.ListHead), std::vector<uint32_t>{0x71});
  // A driver that joined leaves the protocol to the one that made it.
  HeapListDestructor();
  EXPECT_EQ(fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
}

// Nodes another driver linked in: the look-up wants the signature but not
// Valid, and takes the first match in list order.
TEST_F(HeapList, LookUpChecksTheSignatureButNotValid) {
  struct Node {
    HeapBuffer node;
    uint8_t data[4];
  };
  HeapListProtocol other = {1, {&other.ListHead, &other.ListHead}};
  Node unsigned_ = {}, invalid = {}, later = {};
  unsigned_.node.Header = {0x50414548u + 1, 0x90, 4, 1, 1, {0, 0}};
  invalid.node.Header = {0x50414548u, 0x90, 4, 1, 0, {0, 0}};
  later.node.Header = {0x50414548u, 0x90, 4, 1, 1, {0, 0}};
  LIST_ENTRY* order[] = {&unsigned_.node.Link, &invalid.node.Link, &later.node.Link};
  LIST_ENTRY* prev = &other.ListHead;
  for (LIST_ENTRY* l : order) {
    l->BackLink = prev;
    l->ForwardLink = &other.ListHead;
    prev->ForwardLink = l;
    other.ListHead.BackLink = l;
    prev = l;
  }
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(fw().Install(&handle, standard::kHeapListProtocolGuid<EFI_GUID>, &other), standard::kSuccess);
  ASSERT_EQ(Construct(emu::HobBuilder()), standard::kSuccess);

  Located l = Locate(0x90);
  EXPECT_EQ(l.status, kStatusOk);
  EXPECT_EQ(l.ptr, invalid.data);
  EXPECT_EQ(Allocate(0x90, 4, 1).status, kStatusExistsOrNotFound);
}

TEST_F(HeapList, WithoutTheConstructorThereIsNoList) {
  const uint64_t allocations = fw().AllocationCount();
  EXPECT_EQ(Locate(0x80).status, kStatusExistsOrNotFound);
  Allocated a = Allocate(0x80, 4, 1);
  EXPECT_EQ(a.status, kStatusNoMemory);
  EXPECT_EQ(a.ptr, nullptr);
  EXPECT_EQ(fw().AllocationCount(), allocations);
  EXPECT_EQ(AllocateHeapBuffer(nullptr), kStatusBadPersistence);
  EXPECT_EQ(LocateHeapBuffer(nullptr), kStatusExistsOrNotFound);
}

}  // namespace
