// HOB lists for the heap import: any types, lengths, GUIDs and heap headers
// behind a handoff HOB whose end address is the end of the bytes (with or
// without an end HOB). HeapListConstructor must import exactly the heap HOBs
// a model of the walk finds, each node a copy of its HOB in the right pool,
// the list well linked, and nothing read outside the list.
//
// Input: u8 flags (bit 0: no end HOB; bit 1: fail the n-th pool allocation,
// n from the next byte), then the HOBs behind the handoff HOB.
#include <cstring>
#include <vector>

#include "base/services.h"
#include "emu/standard.h"
#include "heap/heap.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHandoff = 56;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Expected {
  HeapBufferHeader header;
  const uint8_t* data;
};

// The walk: forward only, ended by an end HOB, a length shorter than a HOB
// header or one running past the list; a heap HOB is taken when its header
// is sound and its length covers the data it claims.
std::vector<Expected> ModelImport(const uint8_t* list, size_t extent) {
  std::vector<Expected> out;
  size_t at = 0;
  while (extent - at >= 8) {
    const uint8_t* hob = list + at;
    const uint16_t type = Get16(hob);
    const uint16_t length = Get16(hob + 2);
    if (type == 0xFFFF || length < 8 || length > extent - at) break;
    if (type == 4 && length >= 40 && std::memcmp(hob + 8, &standard::kHeapHobGuid<EFI_GUID>, 16) == 0) {
      Expected e;
      std::memcpy(&e.header, hob + 24, sizeof(e.header));
      if (e.header.Signature == 0x50414548 && e.header.Valid == 1 && e.header.BufferSize <= length - 40u) {
        e.data = hob + 40;
        out.push_back(e);
      }
    }
    at += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint8_t failAt = (flags & 2) != 0 ? in.U8() : 0;
  const Bytes hobs = in.Rest();

  fuzz::Env env;
  // The list in pool, sized exactly: handoff HOB, the input, an end HOB.
  const bool withEnd = (flags & 1) == 0;
  const size_t total = kHandoff + hobs.size() + (withEnd ? 8 : 0);
  auto* list = static_cast<uint8_t*>(env.Allocate(EFI_MEMORY_TYPE{standard::kBootServicesData}, total));
  FUZZ_CHECK(list != nullptr);
  std::memset(list, 0, kHandoff);
  list[0] = 1;
  list[2] = kHandoff;
  const uint64_t end = reinterpret_cast<uintptr_t>(list) + total;
  std::memcpy(list + 48, &end, sizeof(end));
  if (!hobs.empty()) std::memcpy(list + kHandoff, hobs.data(), hobs.size());
  if (withEnd) {
    const uint8_t endHob[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
    std::memcpy(list + total - 8, endHob, 8);
  }
  std::vector<Expected> expected = ModelImport(list, total);
  mHobList = list;

  const uint64_t mark = env.Mark();
  if (failAt != 0) env.fw().FailCall(emu::Service::AllocatePool, failAt);
  FUZZ_CHECK(HeapListConstructor() == standard::kSuccess);
  const bool injected = env.fw().InjectedFailureCount() != 0;
  env.fw().ClearFailures();

  const auto handles = env.fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>);
  FUZZ_CHECK(handles.size() == 1);
  auto* protocol = static_cast<HeapListProtocol*>(
      env.fw().Interface(handles[0], standard::kHeapListProtocolGuid<EFI_GUID>));
  LIST_ENTRY* head = &protocol->ListHead;

  // The nodes in list order against the model. A node whose allocation
  // failed (the stop is released) is the one HOB skipped.
  if (injected) {
    FUZZ_CHECK(failAt <= expected.size());
    expected.erase(expected.begin() + (failAt - 1));
  }
  size_t nodes = 0;
  LIST_ENTRY* prev = head;
  for (LIST_ENTRY* l = head->ForwardLink; l != head; l = l->ForwardLink) {
    FUZZ_CHECK(l->BackLink == prev && nodes < expected.size());
    auto* node = reinterpret_cast<HeapBuffer*>(l);
    const Expected& e = expected[nodes++];
    FUZZ_CHECK(std::memcmp(&node->Header, &e.header, sizeof(e.header)) == 0);
    FUZZ_CHECK(std::memcmp(node + 1, e.data, e.header.BufferSize) == 0);
    const emu::PoolBlock* block = env.fw().Block(node);
    FUZZ_CHECK(block != nullptr && block->size == 32 + uint64_t{e.header.BufferSize});
    FUZZ_CHECK(block->type == (e.header.Persistence == 8 ? EFI_MEMORY_TYPE{standard::kRuntimeServicesData}
                                                         : EFI_MEMORY_TYPE{standard::kBootServicesData}));
    prev = l;
  }
  FUZZ_CHECK(head->BackLink == prev && nodes == expected.size());
  // Pool holds the nodes and nothing else.
  FUZZ_CHECK(env.Since(mark).size() == nodes);

  // A handle resolves to its first node.
  for (const Expected& e : expected) {
    LocateHeapBufferParams p = {e.header.BufferHandle, 0, nullptr};
    FUZZ_CHECK(LocateHeapBuffer(&p) == 0 && p.BufferPtr != nullptr);
    const HeapBuffer* first = static_cast<HeapBuffer*>(p.BufferPtr) - 1;
    FUZZ_CHECK(first->Header.BufferHandle == e.header.BufferHandle &&
               p.BufferSize == first->Header.BufferSize);
  }
  return 0;
}
