// The heap buffer list: list creation or joining at start-up, the import of
// the earlier boot phase's heap HOBs, and buffer creation and look-up.
#include "base/memory.h"
#include "base/services.h"
#include "base/unaligned.h"
#include "heap/heap.h"
#include "hw/fatal_stop.h"
#include "hw/port_codes.h"

namespace {

constexpr uint16_t kHobTypeHandoff = 0x0001;
constexpr uint16_t kHandoffHobLength = 56;
constexpr uint64_t kHandoffEndOfHobListOffset = 48;

// The list's home when this image created it. Zero-initialised module data:
// it has no constructor to run.
HeapListProtocol mHeapListProtocol;
// The list every operation works on: the head above or the one another
// driver published. Null until HeapListConstructor runs.
LIST_ENTRY* mHeapListHead;
// The handle this image installed the protocol on, or null.
EFI_HANDLE mHeapListHandle;

HeapBuffer* CreateNode(const HeapBufferHeader* header) {
  bool runtime = header->Persistence == kHeapPersistenceRuntime;
  // At the tail: just before the head. The head's back link is shared data
  // that any driver may have overwritten: the node is linked in only
  // through a tail that links back to the head, never through a pointer
  // that does not. A broken tail is refused as a node without pool is.
  LIST_ENTRY* tail = mHeapListHead->BackLink;
  const bool linkable = tail != nullptr && tail->ForwardLink == mHeapListHead;
  auto* node =
      linkable ? static_cast<HeapBuffer*>(PoolAlloc(runtime ? EfiRuntimeServicesData : EfiBootServicesData,
                                                    sizeof(HeapBuffer) + uint64_t{header->BufferSize}))
               : nullptr;
  if (node == nullptr) {
    FatalStop(runtime ? kStopHeapNoRuntimePool : kStopHeapNoBootPool);
    return nullptr;
  }
  MemCopy(&node->Header, header, sizeof(HeapBufferHeader));
  node->Link.ForwardLink = mHeapListHead;
  node->Link.BackLink = tail;
  tail->ForwardLink = &node->Link;
  mHeapListHead->BackLink = &node->Link;
  return node;
}

// The bytes of the HOB list that may be read. A list that opens with a
// handoff HOB declares its end in EfiEndOfHobList: nothing at or past that
// address is read, so a list whose end HOB is missing still ends inside the
// memory the earlier phase declared. Any other list has no known end but the
// end of the address space; its end HOB ends the walk.
uint64_t HobListExtent(const uint8_t* list) {
  const uint64_t start = reinterpret_cast<uintptr_t>(list);
  if (LoadUnaligned<uint16_t>(list) != kHobTypeHandoff ||
      LoadUnaligned<uint16_t>(list + 2) < kHandoffHobLength) {
    return ~start;  // the bytes from the list up to the last address
  }
  const uint64_t end = LoadUnaligned<uint64_t>(list + kHandoffEndOfHobListOffset);
  return end > start ? end - start : 0;
}

// A heap HOB is imported when its header is sound and its length covers the
// header and the data it claims.
void ImportHeapHob(const uint8_t* hob, uint16_t hobLength) {
  if (hobLength < kHeapHobDataOffset) return;
  HeapBufferHeader header;
  MemCopy(&header, hob + kHeapHobHeaderOffset, sizeof(header));
  if (header.Signature != kHeapSignature || header.Valid != 1) return;
  if (uint64_t{header.BufferSize} > hobLength - kHeapHobDataOffset) return;
  HeapBuffer* node = CreateNode(&header);
  if (node != nullptr) MemCopy(node + 1, hob + kHeapHobDataOffset, header.BufferSize);
}

// Walks the HOB list in order, from its first HOB to the end HOB. The walk
// only moves forward: a HOB shorter than a HOB header, or one that runs past
// the list's extent, ends it as well.
void ImportHeapHobs() {
  const auto* list = static_cast<const uint8_t*>(mHobList);
  if (list == nullptr) return;
  uint64_t extent = HobListExtent(list);
  uint64_t at = 0;
  while (extent - at >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    const uint8_t* hob = list + at;
    uint16_t type = LoadUnaligned<uint16_t>(hob);
    uint16_t length = LoadUnaligned<uint16_t>(hob + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > extent - at) return;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(reinterpret_cast<const EFI_GUID*>(hob + sizeof(EFI_HOB_GENERIC_HEADER)), &kHeapHobGuid)) {
      ImportHeapHob(hob, length);
    }
    at += length;
  }
}

// Walks the list from its first node. The links are shared data: a node
// is looked at only when it links back to the one before it, and the first
// that does not (or a null link) ends the walk as the head would. Every
// node passed links back, so no node can be met twice before the head:
// the walk ends on any list, a cyclic one included.
HeapBuffer* FindNode(uint32_t handle) {
  if (mHeapListHead == nullptr) return nullptr;
  const LIST_ENTRY* previous = mHeapListHead;
  for (LIST_ENTRY* link = mHeapListHead->ForwardLink; link != mHeapListHead;
       previous = link, link = link->ForwardLink) {
    if (link == nullptr || link->BackLink != previous) return nullptr;
    auto* node = reinterpret_cast<HeapBuffer*>(link);
    if (node->Header.BufferHandle == handle && node->Header.Signature == kHeapSignature) return node;
  }
  return nullptr;
}

}  // namespace

extern "C" {

EFI_STATUS HeapListConstructor(void) {
  void* found = nullptr;
  EFI_STATUS status = mBootServices->LocateProtocol(&kHeapListProtocolGuid, nullptr, &found);
  if (!EFI_ERROR(status) && found != nullptr) {
    // The buffers of the heap HOBs are in that list already.
    mHeapListHead = &static_cast<HeapListProtocol*>(found)->ListHead;
    return EFI_SUCCESS;
  }

  mHeapListProtocol.Revision = 1;
  mHeapListProtocol.ListHead.ForwardLink = &mHeapListProtocol.ListHead;
  mHeapListProtocol.ListHead.BackLink = &mHeapListProtocol.ListHead;
  mHeapListHead = &mHeapListProtocol.ListHead;
  ImportHeapHobs();

  EFI_HANDLE handle = nullptr;
  status = mBootServices->InstallProtocolInterface(&handle, &kHeapListProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &mHeapListProtocol);
  if (EFI_ERROR(status)) {
    FatalStop(kStopHeapInstall);
    return status;
  }
  mHeapListHandle = handle;
  return EFI_SUCCESS;
}

void HeapListDestructor(void) {
  if (mHeapListHandle == nullptr) return;
  // The nodes stay in pool: other drivers may hold their data.
  (void)mBootServices->UninstallProtocolInterface(mHeapListHandle, &kHeapListProtocolGuid,
                                                  &mHeapListProtocol);
  mHeapListHandle = nullptr;
}

void HeapListReset(void) {
  MemZero(&mHeapListProtocol, sizeof(mHeapListProtocol));
  mHeapListHead = nullptr;
  mHeapListHandle = nullptr;
}

HeapStatus AllocateHeapBuffer(AllocateHeapBufferParams* params) {
  if (params == nullptr || params->Persistence < 1 || params->Persistence > kHeapPersistenceRuntime)
    return kHeapBadPersistence;
  if (FindNode(params->BufferHandle) != nullptr) return kHeapExists;
  params->BufferPtr = nullptr;
  if (mHeapListHead == nullptr) return kHeapNoMemory;

  HeapBufferHeader header = {};
  header.Signature = kHeapSignature;
  header.BufferHandle = params->BufferHandle;
  header.BufferSize = params->BufferSize;
  header.Persistence = params->Persistence;
  header.Valid = 1;
  HeapBuffer* node = CreateNode(&header);
  if (node == nullptr) return kHeapNoMemory;
  params->BufferPtr = node + 1;
  MemFill(node + 1, header.BufferSize, 0);
  return kHeapOk;
}

HeapStatus LocateHeapBuffer(LocateHeapBufferParams* params) {
  if (params == nullptr) return kHeapNotFound;
  HeapBuffer* node = FindNode(params->BufferHandle);
  if (node == nullptr) {
    params->BufferPtr = nullptr;
    params->BufferSize = 0;
    return kHeapNotFound;
  }
  params->BufferPtr = node + 1;
  params->BufferSize = node->Header.BufferSize;
  return kHeapOk;
}

}  // extern "C"
