// A sequence of heap buffer operations across two driver images sharing one
// firmware. Every buffer created is found by both images with its size, its
// data is zero when created and keeps what its owner wrote, no two buffers
// overlap, and the results follow a model of the list.
//
// The two images are loaded once per process; before every input their
// module state is put back to its load-time bytes and they are bound to a
// fresh firmware, so each input meets two freshly loaded images.
//
// The list's links are shared data, so an input may also damage them as a
// third driver could: a node linked to itself or to another node (cycles),
// a null link, a back link that lies, the head's back link to a stray record
// or to a node other than the tail. From then on the model only bounds the
// results: every operation still returns (libFuzzer's timeout catches a
// walk that does not), a buffer found is one that was made with its size,
// no write goes through the stray record, and no buffer's data changes.
//
// Input: operations of u8 op (bit 0: image; bits 1-2: allocate, locate,
// allocate with the next pool allocation failing, damage), then for
// allocate and locate u8 handle (low 4 bits name one of 16 handles), u16
// size (allocate only), u8 persistence (allocate only); for damage u8 how
// (bits 0-2: which damage, bits 3-7: the node it starts at) and u8 the node
// it points to; until the input ends.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "emu/standard.h"
#include "heap/heap.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxBuffer = 4096;

struct Image {
  std::unique_ptr<fuzz::SnapshotImage> image;
  EFI_STATUS (*construct)(void);
  HeapStatus (*allocate)(AllocateHeapBufferParams*);
  HeapStatus (*locate)(LocateHeapBufferParams*);
};

Image* Images() {
  static Image images[2];
  if (images[0].image == nullptr) {
    for (Image& i : images) {
      i.image = std::make_unique<fuzz::SnapshotImage>();
      i.construct = i.image->Fn<EFI_STATUS(void)>("HeapListConstructor");
      i.allocate = i.image->Fn<HeapStatus(AllocateHeapBufferParams*)>("AllocateHeapBuffer");
      i.locate = i.image->Fn<HeapStatus(LocateHeapBufferParams*)>("LocateHeapBuffer");
    }
  }
  return images;
}

struct Buffer {
  uint8_t* data;
  uint32_t size;
  uint8_t fill;
  uint32_t handle;
};

uint8_t FillOf(uint32_t handle) { return static_cast<uint8_t>(0xA0 ^ handle); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image* images = Images();
  fuzz::Input in(data, size);
  fuzz::Env env;
  for (int k = 0; k < 2; k++) {
    images[k].image->Restore();
    images[k].image->Bind(env.fw(), env.fw().NewImageHandle(), nullptr);
  }
  // The first image makes and publishes the list, the second joins it.
  FUZZ_CHECK(images[0].construct() == standard::kSuccess);
  FUZZ_CHECK(images[1].construct() == standard::kSuccess);
  FUZZ_CHECK(env.fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size() == 1);

  auto* list = static_cast<HeapListProtocol*>(
      env.fw().Interface(env.fw().HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).at(0),
                         standard::kHeapListProtocolGuid<EFI_GUID>));
  LIST_ENTRY* head = &list->ListHead;
  // A record outside the list that a lying back link may point at.
  LIST_ENTRY stray = {reinterpret_cast<LIST_ENTRY*>(0x5A5A5A5A0), reinterpret_cast<LIST_ENTRY*>(0x5A5A5A5A8)};
  std::vector<LIST_ENTRY*> links = {head};  // the head, then every node made
  bool damaged = false;

  std::map<uint32_t, Buffer> model;
  std::vector<Buffer> hidden;  // buffers of a handle made again on a damaged list
  const uint64_t mark = env.Mark();
  while (!in.empty()) {
    const uint8_t op = in.U8();
    Image& image = images[op & 1];
    const unsigned kind = (op >> 1) & 3;
    if (kind == 3) {
      const uint8_t how = in.U8();
      LIST_ENTRY* at = links[(how >> 3) % links.size()];
      LIST_ENTRY* to = links[in.U8() % links.size()];
      switch (how & 7) {
        case 0:
          at->ForwardLink = at;
          break;
        case 1:
          at->ForwardLink = to;
          break;
        case 2:
          at->ForwardLink = nullptr;
          break;
        case 3:
          at->BackLink = to;
          break;
        case 4:
          head->BackLink = &stray;
          break;
        case 5:
          head->BackLink = nullptr;
          break;
        case 6:
          head->BackLink = to;
          break;
        default:
          head->ForwardLink = to;
          break;
      }
      damaged = true;
      continue;
    }
    const uint32_t handle = 0xA000 | (in.U8() & 0xF);
    if (kind == 1) {
      LocateHeapBufferParams p = {handle, 0x5A5A, reinterpret_cast<void*>(0x5A5A)};
      const uint32_t status = image.locate(&p);
      auto it = model.find(handle);
      if (it == model.end() && !damaged) {
        FUZZ_CHECK(status == 2 && p.BufferPtr == nullptr && p.BufferSize == 0);
      } else if (!damaged) {
        FUZZ_CHECK(status == 0 && p.BufferPtr == it->second.data && p.BufferSize == it->second.size);
      } else if (status == 0) {
        // A damaged list may hide a buffer, and may hold two of one handle
        // (made after the first was hidden): one made under this handle.
        bool made = false;
        for (const auto& [h, b] : model)
          made |= h == handle && p.BufferPtr == b.data && p.BufferSize == b.size;
        for (const Buffer& b : hidden)
          made |= b.handle == handle && p.BufferPtr == b.data && p.BufferSize == b.size;
        FUZZ_CHECK(made);
      } else {
        FUZZ_CHECK(status == 2 && p.BufferPtr == nullptr && p.BufferSize == 0);
      }
      continue;
    }
    const uint32_t bufferSize = in.U16() % (kMaxBuffer + 1);
    const uint8_t persistence = in.U8() % 10;
    const bool failing = kind == 2;
    if (failing) env.fw().FailCall(emu::Service::AllocatePool, 1);
    AllocateHeapBufferParams p = {bufferSize, handle, persistence, reinterpret_cast<void*>(0x5A5A)};
    const uint32_t status = image.allocate(&p);
    env.fw().ClearFailures();
    if (persistence < 1 || persistence > 8) {
      FUZZ_CHECK(status == 1 && p.BufferPtr == reinterpret_cast<void*>(0x5A5A));
    } else if (damaged && status != 0) {
      // Found (2), or refused as without pool (5): a broken tail is never
      // linked through.
      FUZZ_CHECK((status == 2 && p.BufferPtr == reinterpret_cast<void*>(0x5A5A)) ||
                 (status == 5 && p.BufferPtr == nullptr));
    } else if (model.count(handle) != 0 && !damaged) {
      FUZZ_CHECK(status == 2 && p.BufferPtr == reinterpret_cast<void*>(0x5A5A));
    } else if (failing) {
      FUZZ_CHECK(status == 5 && p.BufferPtr == nullptr);
    } else {
      FUZZ_CHECK(status == 0 && p.BufferPtr != nullptr);
      auto* bytes = static_cast<uint8_t*>(p.BufferPtr);
      for (uint32_t i = 0; i < bufferSize; i++) FUZZ_CHECK(bytes[i] == 0);
      const emu::PoolBlock* block = env.fw().Block(bytes - 32);
      FUZZ_CHECK(block != nullptr && block->size == 32 + bufferSize);
      FUZZ_CHECK(block->type == (persistence == 8 ? EFI_MEMORY_TYPE{standard::kRuntimeServicesData}
                                                  : EFI_MEMORY_TYPE{standard::kBootServicesData}));
      // The owner writes its data; nothing else may change it.
      std::memset(bytes, FillOf(handle), bufferSize);
      auto it = model.find(handle);
      if (it != model.end()) hidden.push_back(it->second);  // a second buffer of a hidden handle
      model[handle] = {bytes, bufferSize, FillOf(handle), handle};
      links.push_back(reinterpret_cast<LIST_ENTRY*>(bytes - 32));
    }
  }

  // Both images see every buffer, intact (on a damaged list: the buffer or
  // none); nothing else was allocated, and the stray record was not written.
  FUZZ_CHECK(stray.ForwardLink == reinterpret_cast<LIST_ENTRY*>(0x5A5A5A5A0) &&
             stray.BackLink == reinterpret_cast<LIST_ENTRY*>(0x5A5A5A5A8));
  for (const auto& [handle, buffer] : model) {
    for (int k = 0; k < 2; k++) {
      LocateHeapBufferParams p = {handle, 0, nullptr};
      const uint32_t status = images[k].locate(&p);
      if (!damaged) {
        FUZZ_CHECK(status == 0 && p.BufferPtr == buffer.data && p.BufferSize == buffer.size);
      } else if (status == 0) {
        bool made = p.BufferPtr == buffer.data && p.BufferSize == buffer.size;
        for (const Buffer& b : hidden)
          made |= b.handle == handle && p.BufferPtr == b.data && p.BufferSize == b.size;
        FUZZ_CHECK(made);
      } else {
        FUZZ_CHECK(status == 2);
      }
    }
    for (uint32_t i = 0; i < buffer.size; i++) FUZZ_CHECK(buffer.data[i] == buffer.fill);
  }
  for (const Buffer& b : hidden)
    for (uint32_t i = 0; i < b.size; i++) FUZZ_CHECK(b.data[i] == b.fill);
  FUZZ_CHECK(env.Since(mark).size() == model.size() + hidden.size());
  return 0;
}
