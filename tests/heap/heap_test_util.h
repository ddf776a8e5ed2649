// Helpers of the heap list tests: the platform with a HOB list, and the
// calls with their argument records.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "base/services.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "heap/heap.h"

namespace heap_test {

// The heap status results.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusBadPersistence = 1;
constexpr uint32_t kStatusExistsOrNotFound = 2;
constexpr uint32_t kStatusNoMemory = 5;

struct Allocated {
  uint32_t status;
  void* ptr;
};

inline Allocated Allocate(uint32_t handle, uint32_t size, uint8_t persistence,
                          HeapStatus (*fn)(AllocateHeapBufferParams*) = AllocateHeapBuffer) {
  AllocateHeapBufferParams p = {size, handle, persistence, reinterpret_cast<void*>(0x5A5A)};
  uint32_t status = fn(&p);
  return {status, p.BufferPtr};
}

struct Located {
  uint32_t status;
  uint32_t size;
  void* ptr;
};

inline Located Locate(uint32_t handle, HeapStatus (*fn)(LocateHeapBufferParams*) = LocateHeapBuffer) {
  LocateHeapBufferParams p = {handle, 0xFFFF, reinterpret_cast<void*>(0x5A5A)};
  uint32_t status = fn(&p);
  return {status, p.BufferSize, p.BufferPtr};
}

inline HeapBuffer* NodeOf(void* data) { return static_cast<HeapBuffer*>(data) - 1; }

// The list published under the heap list protocol, or null.
inline HeapListProtocol* PublishedList(emu::Firmware& fw) {
  auto handles = fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>);
  if (handles.size() != 1) return nullptr;
  return static_cast<HeapListProtocol*>(fw.Interface(handles[0], standard::kHeapListProtocolGuid<EFI_GUID>));
}

// The handles of the list's nodes in list order, checking both links.
inline std::vector<uint32_t> ListHandles(LIST_ENTRY* head) {
  std::vector<uint32_t> out;
  LIST_ENTRY* prev = head;
  for (LIST_ENTRY* l = head->ForwardLink; l != head && out.size() < 1000; l = l->ForwardLink) {
    EXPECT_EQ(l->BackLink, prev);
    out.push_back(reinterpret_cast<HeapBuffer*>(l)->Header.BufferHandle);
    prev = l;
  }
  EXPECT_EQ(head->BackLink, prev);
  return out;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

}  // namespace heap_test
