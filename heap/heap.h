// The heap buffer list: named buffers in one list shared by every driver of
// the boot through the heap list protocol, seeded from the earlier boot
// phase's heap HOBs.
#pragma once

#include "base/uefi.h"

#pragma pack(push, 1)
struct AllocateHeapBufferParams {
  uint32_t BufferSize;
  uint32_t BufferHandle;
  uint8_t Persistence;
  void* BufferPtr;
};
#pragma pack(pop)
static_assert(sizeof(AllocateHeapBufferParams) == 17);
static_assert(offsetof(AllocateHeapBufferParams, BufferPtr) == 9);

struct LocateHeapBufferParams {
  uint32_t BufferHandle;
  uint32_t BufferSize;
  void* BufferPtr;
};
static_assert(offsetof(LocateHeapBufferParams, BufferPtr) == 8);

// Heap status results.
inline constexpr uint32_t kHeapOk = 0;
inline constexpr uint32_t kHeapBadPersistence = 1;
inline constexpr uint32_t kHeapExistsOrNotFound = 2;
inline constexpr uint32_t kHeapNoMemory = 5;

extern "C" {

EFI_STATUS HeapListConstructor(void);
// Withdraws the heap list protocol when this image installed it, so that no
// later driver follows a list head into an unloaded image.
void HeapListDestructor(void);
uint32_t AllocateHeapBuffer(AllocateHeapBufferParams* params);
uint32_t LocateHeapBuffer(LocateHeapBufferParams* params);

}  // extern "C"
