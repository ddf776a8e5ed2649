/* The heap buffer list (library hsti_kit_heap): named buffers, a 32-bit
 * handle each, in one list that every driver carrying this library shares
 * through the heap list protocol. The first driver to start creates the
 * list (its head lives in that driver's data), imports the heap HOBs of the
 * earlier boot phase and installs the protocol; every later one joins it.
 * Nodes are never removed. Run RunConstructors (start.h) first. */
#ifndef HSTI_KIT_HEAP_H
#define HSTI_KIT_HEAP_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(heap)

/* The heap list protocol, AF62673D-DEDA-43AE-8F03-9C2D89FD78DA, and the GUID
 * of the heap HOBs, D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C. */
#define HSTI_KIT_HEAP_LIST_PROTOCOL_GUID                                           \
  {                                                                                \
    0xAF62673D, 0xDEDA, 0x43AE, { 0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA } \
  }
#define HSTI_KIT_HEAP_HOB_GUID                                                     \
  {                                                                                \
    0xD97D161A, 0x16CD, 0x4ADA, { 0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C } \
  }

#define HSTI_KIT_HEAP_SIGNATURE 0x50414548u /* "HEAP" in memory order */
#define HSTI_KIT_HEAP_PERSISTENCE_RUNTIME 8 /* 1 to 7: boot-services data */

/* The header of a heap HOB and of every list node. */
typedef struct {
  uint32_t Signature;
  uint32_t BufferHandle;
  uint32_t BufferSize;
  uint8_t Persistence;
  uint8_t Valid;
  uint8_t Reserved[2];
} HstiKitHeapBufferHeader;
HSTI_KIT_STATIC_ASSERT(sizeof(HstiKitHeapBufferHeader) == 16, "heap buffer header is 16 bytes");

/* One list node; BufferSize data bytes follow it. */
typedef struct {
  HstiKitListEntry Link;
  HstiKitHeapBufferHeader Header;
} HstiKitHeapBuffer;
HSTI_KIT_STATIC_ASSERT(sizeof(HstiKitHeapBuffer) == 32, "heap list node header is 32 bytes");
HSTI_KIT_STATIC_ASSERT(offsetof(HstiKitHeapBuffer, Header) == 16, "node header at 16");

/* The record installed under the heap list protocol. */
typedef struct {
  uint64_t Revision;
  HstiKitListEntry ListHead;
} HstiKitHeapListProtocol;
HSTI_KIT_STATIC_ASSERT(sizeof(HstiKitHeapListProtocol) == 24, "heap list protocol record is 24 bytes");
HSTI_KIT_STATIC_ASSERT(offsetof(HstiKitHeapListProtocol, ListHead) == 8, "list head at 8");

#pragma pack(push, 1)
typedef struct {
  uint32_t BufferSize;
  uint32_t BufferHandle;
  uint8_t Persistence; /* 1 to 8 */
  void* BufferPtr;     /* out: the buffer's data, zero-filled */
} AllocateHeapBufferParams;
#pragma pack(pop)
HSTI_KIT_STATIC_ASSERT(sizeof(AllocateHeapBufferParams) == 17, "AllocateHeapBuffer's record is 17 bytes");
HSTI_KIT_STATIC_ASSERT(offsetof(AllocateHeapBufferParams, BufferPtr) == 9, "BufferPtr at 9");

typedef struct {
  uint32_t BufferHandle;
  uint32_t BufferSize; /* out */
  void* BufferPtr;     /* out */
} LocateHeapBufferParams;
HSTI_KIT_STATIC_ASSERT(offsetof(LocateHeapBufferParams, BufferPtr) == 8, "BufferPtr at 8");

/* The results of AllocateHeapBuffer and LocateHeapBuffer. */
#define HSTI_KIT_HEAP_OK 0u
#define HSTI_KIT_HEAP_BAD_PERSISTENCE 1u /* Persistence outside 1 to 8 */
#define HSTI_KIT_HEAP_EXISTS 2u          /* AllocateHeapBuffer: the handle is taken */
#define HSTI_KIT_HEAP_NOT_FOUND 2u       /* LocateHeapBuffer: no such handle */
#define HSTI_KIT_HEAP_NO_MEMORY 5u

HSTI_KIT_EXTERN_C_BEGIN

/* Run by RunConstructors; listed for drivers that sequence start-up
 * themselves. */
HstiKitStatus HeapListConstructor(void);
/* Withdraws the protocol when this driver installed it (before an unload). */
void HeapListDestructor(void);
uint32_t AllocateHeapBuffer(AllocateHeapBufferParams* params);
uint32_t LocateHeapBuffer(LocateHeapBufferParams* params);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_HEAP_H */
