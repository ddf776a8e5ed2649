// The list's links are shared with every other driver, any of which may
// have overwritten one: a walk ends on every shape of list, and a new node
// is linked in only through a tail that links back to the head. Each case
// runs in a child process under a time limit, as a walk that never ends
// touches no device the machine's budget could count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fabric/fabric.h"
#include "tests/heap/heap_test_util.h"
#include "tests/support/access.h"
#include "tests/support/bounded.h"
#include "tests/support/stop.h"

namespace {

using namespace heap_test;

struct Node {
  HeapBuffer node;
  uint8_t data[8];
};

// Two nodes another driver linked in: head, A (handle 0xA1), B (0xA2).
struct SharedList {
  HeapListProtocol protocol = {1, {&protocol.ListHead, &protocol.ListHead}};
  Node a = {}, b = {};
  LIST_ENTRY stray = {reinterpret_cast<LIST_ENTRY*>(0x5A5A0), reinterpret_cast<LIST_ENTRY*>(0x5A5A8)};

  SharedList() {
    LIST_ENTRY* head = &protocol.ListHead;
    a.node.Header = {0x50414548u, 0xA1, 8, 1, 1, {0, 0}};
    b.node.Header = {0x50414548u, 0xA2, 8, 1, 1, {0, 0}};
    head->ForwardLink = &a.node.Link;
    a.node.Link = {&b.node.Link, head};
    b.node.Link = {head, &a.node.Link};
    head->BackLink = &b.node.Link;
  }
  SharedList(const SharedList&) = delete;
};

// What the three operations gave in the child, and the stops shown.
struct Outcome {
  uint32_t foundA, foundB;  // LocateHeapBuffer status of 0xA1 and 0xA2
  void* ptrB;
  uint32_t missing;  // LocateHeapBuffer status of 0xA9, which no node has
  uint32_t missingSize;
  void* missingPtr;
  uint32_t created;  // AllocateHeapBuffer status of 0xA9
  void* createdPtr;
  bool createdFound;  // 0xA9 found afterwards
  bool strayIntact;
  uint32_t stops[4];
  size_t stopCount;
};

TEST(HeapSharedLinks, EveryWalkEndsAndNoWriteGoesThroughABrokenTail) {
  const struct {
    const char* name;
    void (*damage)(SharedList&);
    uint8_t persistence;
    uint32_t foundA, foundB, missing, created;
    bool createdFound;
    std::vector<uint32_t> stops;
  } cases[] = {
      {"sound list", [](SharedList&) {}, 3, 0, 0, 2, 0, true, {}},
      // B's forward link to itself: B is still found (it links back to A),
      // then the walk ends; the tail B does not lead back to the head.
      {"node linked to itself",
       [](SharedList& l) { l.b.node.Link.ForwardLink = &l.b.node.Link; },
       3,
       0,
       0,
       2,
       5,
       false,
       {0x70180}},
      {"node linked to itself, runtime pool",
       [](SharedList& l) { l.b.node.Link.ForwardLink = &l.b.node.Link; },
       8,
       0,
       0,
       2,
       5,
       false,
       {0x70177}},
      {"two nodes in a cycle",
       [](SharedList& l) { l.b.node.Link.ForwardLink = &l.a.node.Link; },
       3,
       0,
       0,
       2,
       5,
       false,
       {0x70180}},
      // A cycle whose nodes link back to each other but not to the head.
      {"cycle behind the head",
       [](SharedList& l) {
         l.b.node.Link.ForwardLink = &l.a.node.Link;
         l.a.node.Link.BackLink = &l.b.node.Link;
       },
       3,
       2,
       2,
       2,
       5,
       false,
       {0x70180}},
      // A null forward link ends the walk; the tail still leads back to the
      // head, so a node may be added behind it.
      {"null forward link",
       [](SharedList& l) { l.a.node.Link.ForwardLink = nullptr; },
       3,
       0,
       2,
       2,
       0,
       false,
       {}},
      // The head's back link to a record that does not lead back to it: no
      // node is linked through it, and the record is not written.
      {"back link to a stray record",
       [](SharedList& l) { l.protocol.ListHead.BackLink = &l.stray; },
       3,
       0,
       0,
       2,
       5,
       false,
       {0x70180}},
      {"back link to a stray record, runtime pool",
       [](SharedList& l) { l.protocol.ListHead.BackLink = &l.stray; },
       8,
       0,
       0,
       2,
       5,
       false,
       {0x70177}},
      {"null back link",
       [](SharedList& l) { l.protocol.ListHead.BackLink = nullptr; },
       3,
       0,
       0,
       2,
       5,
       false,
       {0x70180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    SharedList list;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform.firmware().Install(&handle, standard::kHeapListProtocolGuid<EFI_GUID>, &list.protocol),
              standard::kSuccess);
    mHobList = nullptr;
    ASSERT_EQ(HeapListConstructor(), standard::kSuccess);  // joins the list above
    c.damage(list);
    const LIST_ENTRY strayBefore = list.stray;

    const support::Bounded<Outcome> run = support::RunBounded<Outcome>([&] {
      support::AttachReleasingDebugger();
      MachineLogClear();
      Outcome o = {};
      o.foundA = Locate(0xA1).status;
      const Located b = Locate(0xA2);
      o.foundB = b.status;
      o.ptrB = b.ptr;
      const Located missing = Locate(0xA9);
      o.missing = missing.status;
      o.missingSize = missing.size;
      o.missingPtr = missing.ptr;
      const Allocated created = Allocate(0xA9, 16, c.persistence);
      o.created = created.status;
      o.createdPtr = created.ptr;
      o.createdFound = Locate(0xA9).status == 0;
      o.strayIntact = std::memcmp(&list.stray, &strayBefore, sizeof(LIST_ENTRY)) == 0;
      const std::vector<uint32_t> stops = support::StopsShown();
      o.stopCount = stops.size();
      for (size_t i = 0; i < stops.size() && i < 4; i++) o.stops[i] = stops[i];
      return o;
    });
    if (!run.returned) {
      ADD_FAILURE() << run.failure;
      continue;
    }
    const Outcome& o = run.value;
    EXPECT_EQ(o.foundA, c.foundA);
    EXPECT_EQ(o.foundB, c.foundB);
    EXPECT_EQ(o.ptrB, c.foundB == 0 ? static_cast<void*>(list.b.data) : nullptr);
    EXPECT_EQ(o.missing, c.missing);
    EXPECT_EQ(o.missingSize, 0u);
    EXPECT_EQ(o.missingPtr, nullptr);
    EXPECT_EQ(o.created, c.created);
    EXPECT_EQ(o.createdPtr == nullptr, c.created != 0);
    EXPECT_EQ(o.createdFound, c.createdFound);
    EXPECT_TRUE(o.strayIntact);
    EXPECT_EQ(std::vector<uint32_t>(o.stops, o.stops + (o.stopCount < 4 ? o.stopCount : 4)), c.stops);
  }
}

// The allocator's table lives in the list: on a cyclic list it is neither
// found nor created (the heap's stop, then EFI_ABORTED), and the call ends.
TEST(HeapSharedLinks, FabricAllocatorOnACyclicListAborts) {
  emu::Platform platform;
  SharedList list;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform.firmware().Install(&handle, standard::kHeapListProtocolGuid<EFI_GUID>, &list.protocol),
            standard::kSuccess);
  mHobList = nullptr;
  ASSERT_EQ(HeapListConstructor(), standard::kSuccess);
  list.b.node.Link.ForwardLink = &list.b.node.Link;

  struct Result {
    EFI_STATUS status;
    uint64_t base;
    uint32_t stops[2];
    size_t stopCount;
  };
  const support::Bounded<Result> run = support::RunBounded<Result>([] {
    support::AttachReleasingDebugger();
    MachineLogClear();
    Result r = {0, 0x5A5A, {0, 0}, 0};
    uint64_t length = 0x100000;
    FabricMmioAttribute attribute = 0;
    r.status = FabricAddMmioMap(&r.base, &length, 0x8000 /* socket 0 die 0 */, &attribute);
    const std::vector<uint32_t> stops = support::StopsShown();
    r.stopCount = stops.size();
    for (size_t i = 0; i < stops.size() && i < 2; i++) r.stops[i] = stops[i];
    return r;
  });
  ASSERT_TRUE(run.returned) << run.failure;
  EXPECT_EQ(run.value.status, standard::kAborted);
  EXPECT_EQ(run.value.base, 0x5A5Au);
  EXPECT_EQ(run.value.stopCount, 1u);
  EXPECT_EQ(run.value.stops[0], 0x70180u);
}

}  // namespace
