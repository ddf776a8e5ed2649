// A sequence of heap buffer operations across two driver images sharing one
// firmware. Every buffer created is found by both images with its size, its
// data is zero when created and keeps what its owner wrote, no two buffers
// overlap, and the results follow a model of the list.
//
// The two images are loaded once per process; before every input their
// module state is put back to its load-time bytes and they are bound to a
// fresh firmware, so each input meets two freshly loaded images.
//
// Input: operations of u8 op (bit 0: image; bits 1-2: allocate,
// locate, allocate with the next pool allocation failing), u8 handle (low 4
// bits name one of 16 handles), u16 size (allocate only), u8 persistence
// (allocate only), until the input ends.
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

  std::map<uint32_t, Buffer> model;
  const uint64_t mark = env.Mark();
  while (!in.empty()) {
    const uint8_t op = in.U8();
    Image& image = images[op & 1];
    const uint32_t handle = 0xA000 | (in.U8() & 0xF);
    const unsigned kind = (op >> 1) % 3;
    if (kind == 1) {
      LocateHeapBufferParams p = {handle, 0x5A5A, reinterpret_cast<void*>(0x5A5A)};
      const uint32_t status = image.locate(&p);
      auto it = model.find(handle);
      if (it == model.end()) {
        FUZZ_CHECK(status == 2 && p.BufferPtr == nullptr && p.BufferSize == 0);
      } else {
        FUZZ_CHECK(status == 0 && p.BufferPtr == it->second.data && p.BufferSize == it->second.size);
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
    } else if (model.count(handle) != 0) {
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
      model[handle] = {bytes, bufferSize, FillOf(handle)};
    }
  }

  // Both images see every buffer, intact; nothing else was allocated.
  for (const auto& [handle, buffer] : model) {
    for (int k = 0; k < 2; k++) {
      LocateHeapBufferParams p = {handle, 0, nullptr};
      FUZZ_CHECK(images[k].locate(&p) == 0 && p.BufferPtr == buffer.data && p.BufferSize == buffer.size);
    }
    for (uint32_t i = 0; i < buffer.size; i++) FUZZ_CHECK(buffer.data[i] == buffer.fill);
  }
  FUZZ_CHECK(env.Since(mark).size() == model.size());
  return 0;
}
