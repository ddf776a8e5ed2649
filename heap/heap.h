// The heap buffer list: named buffers in one list shared by every driver of
// the boot through the heap list protocol, seeded from the earlier boot
// phase's heap HOBs.
#pragma once

#include "base/uefi.h"

// The UEFI doubly linked list link. A list head is one of these whose links
// point to itself when the list is empty.
struct LIST_ENTRY {
  LIST_ENTRY* ForwardLink;
  LIST_ENTRY* BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

inline constexpr uint32_t kHeapSignature = 0x50414548;  // "HEAP" in memory order
inline constexpr uint8_t kHeapPersistenceRuntime = 8;   // 1 to 7: boot-services data

// Stands in a heap HOB and in every list node; shared with the earlier boot
// phase and with the other drivers.
struct HeapBufferHeader {
  uint32_t Signature;
  uint32_t BufferHandle;
  uint32_t BufferSize;
  uint8_t Persistence;
  uint8_t Valid;
  uint8_t Reserved[2];
};
static_assert(sizeof(HeapBufferHeader) == 16);
static_assert(offsetof(HeapBufferHeader, Signature) == 0);
static_assert(offsetof(HeapBufferHeader, BufferHandle) == 4);
static_assert(offsetof(HeapBufferHeader, BufferSize) == 8);
static_assert(offsetof(HeapBufferHeader, Persistence) == 12);
static_assert(offsetof(HeapBufferHeader, Valid) == 13);

// One list node: one pool block of 32 + BufferSize bytes, the data right
// behind the header. Other drivers walk and extend the list, so the offsets
// are an interface.
struct HeapBuffer {
  LIST_ENTRY Link;  // ForwardLink at 0, BackLink at 8
  HeapBufferHeader Header;
  // BufferSize data bytes follow.
};
static_assert(sizeof(HeapBuffer) == 32);
static_assert(offsetof(HeapBuffer, Link) == 0);
static_assert(offsetof(HeapBuffer, Link.ForwardLink) == 0);
static_assert(offsetof(HeapBuffer, Link.BackLink) == 8);
static_assert(offsetof(HeapBuffer, Header) == 16);

// The record installed under the heap list protocol; it lives in the data of
// the driver that created the list.
struct HeapListProtocol {
  uint64_t Revision;
  LIST_ENTRY ListHead;
};
static_assert(sizeof(HeapListProtocol) == 24);
static_assert(offsetof(HeapListProtocol, Revision) == 0);
static_assert(offsetof(HeapListProtocol, ListHead) == 8);

// A heap HOB: a GUID extension HOB named by kHeapHobGuid, then the header,
// then BufferSize data bytes.
inline constexpr uint64_t kHeapHobHeaderOffset = 24;
inline constexpr uint64_t kHeapHobDataOffset = 40;

inline constexpr EFI_GUID kHeapListProtocolGuid = {
    0xAF62673D, 0xDEDA, 0x43AE, {0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA}};
inline constexpr EFI_GUID kHeapHobGuid = {
    0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};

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

// The result of AllocateHeapBuffer and LocateHeapBuffer, a u32. Value 2
// means one thing for each operation and has a name for each.
enum HeapStatus : uint32_t {
  kHeapOk = 0,              // the buffer was created, or found
  kHeapBadPersistence = 1,  // AllocateHeapBuffer: Persistence outside 1 to 8
  kHeapExists = 2,          // AllocateHeapBuffer: a buffer with this handle exists already
  kHeapNotFound = 2,        // LocateHeapBuffer: no buffer with this handle
  kHeapNoMemory = 5,        // AllocateHeapBuffer: no pool memory for the buffer
};
static_assert(sizeof(HeapStatus) == 4);

extern "C" {

// Joins the published list, or creates it here, imports the heap HOBs of
// mHobList and publishes it. Run once, before any other operation below.
[[nodiscard]] EFI_STATUS HeapListConstructor(void);
// Withdraws the heap list protocol when this image installed it, so that no
// later driver follows a list head into an unloaded image.
void HeapListDestructor(void);
// Back to the state of a freshly loaded image: no list, nothing installed.
// For a host that binds one copy of the driver to a new platform.
void HeapListReset(void);
// Before HeapListConstructor has run there is no list: LocateHeapBuffer finds
// nothing and AllocateHeapBuffer answers kHeapNoMemory. A null params gives
// kHeapBadPersistence and kHeapNotFound.
[[nodiscard]] HeapStatus AllocateHeapBuffer(AllocateHeapBufferParams* params);
[[nodiscard]] HeapStatus LocateHeapBuffer(LocateHeapBufferParams* params);

}  // extern "C"
