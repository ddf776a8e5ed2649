// Helpers for the security table tests: tables built from the published
// layout (not from the driver's constants), readers of what is installed in
// the handle database, and small Adapter Information instances standing in
// for other images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "emu/standard.h"
#include "hsti/hsti.h"

namespace hsti_test {

using Bytes = std::vector<uint8_t>;

// The platform's implementation ID as the published table carries it.
inline const std::u16string kPlatformId(std::begin(standard::kPlatformImplementationId),
                                        std::end(standard::kPlatformImplementationId) - 1);

inline void PutU32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const Bytes& b, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b.at(offset + i)) << (8 * i);
  return v;
}
inline void PutChars(Bytes& b, size_t offset, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); i++) {
    b.at(offset + 2 * i) = static_cast<uint8_t>(text[i]);
    b.at(offset + 2 * i + 1) = static_cast<uint8_t>(text[i] >> 8);
  }
}

// A valid table: version 3 at 0, role at 4, the zero-terminated ID at 8, n
// at 520, three zero arrays of n bytes from 524 and a zero error string
// area of errorBytes bytes.
inline Bytes MakeTable(uint32_t role, const std::u16string& id, uint32_t n = 6, size_t errorBytes = 256) {
  Bytes b(524 + 3 * static_cast<size_t>(n) + errorBytes, 0);
  PutU32(b, 0, 3);
  PutU32(b, 4, role);
  PutChars(b, 8, id);
  PutU32(b, 520, n);
  return b;
}

// Zero-terminated 16-bit text for the driver's CHAR16 parameters.
inline std::vector<CHAR16> Id16(const std::u16string& text) {
  std::vector<CHAR16> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}

inline void Free(void* p) { emu::Firmware::Current()->BootServices()->FreePool(p); }

// The table behind one instance, through its GetInformation (copy released).
inline Bytes ReadTable(EFI_ADAPTER_INFORMATION_PROTOCOL* aip) {
  void* block = nullptr;
  UINTN size = 0;
  if (standard::IsError(
          aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size)))
    return {};
  Bytes b(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  Free(block);
  return b;
}

inline std::vector<EFI_ADAPTER_INFORMATION_PROTOCOL*> AdapterInfos(emu::Firmware& fw) {
  std::vector<EFI_ADAPTER_INFORMATION_PROTOCOL*> out;
  for (EFI_HANDLE h : fw.HandlesWith(standard::kAdapterInformationProtocolGuid<EFI_GUID>)) {
    out.push_back(static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(
        fw.Interface(h, standard::kAdapterInformationProtocolGuid<EFI_GUID>)));
  }
  return out;
}

inline HstiInstance* InstanceOf(EFI_ADAPTER_INFORMATION_PROTOCOL* aip) {
  return reinterpret_cast<HstiInstance*>(reinterpret_cast<uint8_t*>(aip) - offsetof(HstiInstance, Aip));
}

inline void* PoolCopy(const void* data, size_t size) {
  void* p = nullptr;
  if (standard::IsError(emu::Firmware::Current()->BootServices()->AllocatePool(
          EFI_MEMORY_TYPE{standard::kBootServicesData}, size, &p))) {
    return nullptr;
  }
  if (size != 0) std::memcpy(p, data, size);
  return p;
}

// Another image's Adapter Information instance. It reports one information
// type and hands back exactly `size` bytes of `table` (a short copy when
// size is below the table's). Every call is recorded.
struct FakeAip {
  EFI_ADAPTER_INFORMATION_PROTOCOL aip;
  EFI_GUID type;
  EFI_STATUS typesStatus;
  EFI_STATUS infoStatus;
  EFI_STATUS setStatus;
  uint8_t table[1024];
  uint64_t size;
  int typesCalls;
  int infoCalls;
  int setCalls;
  uint8_t lastSet[1024];
  uint64_t lastSetSize;

  static FakeAip* Of(EFI_ADAPTER_INFORMATION_PROTOCOL* p) { return reinterpret_cast<FakeAip*>(p); }

  static EFI_STATUS EFIAPI Get(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID*, void** block,
                               UINTN* size) {
    FakeAip* f = Of(This);
    f->infoCalls++;
    if (standard::IsError(f->infoStatus)) return f->infoStatus;
    *block = PoolCopy(f->table, f->size);
    *size = f->size;
    return standard::kSuccess;
  }
  static EFI_STATUS EFIAPI Set(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID*, void* block,
                               UINTN size) {
    FakeAip* f = Of(This);
    f->setCalls++;
    f->lastSetSize = size;
    std::memcpy(f->lastSet, block, size < sizeof(f->lastSet) ? size : sizeof(f->lastSet));
    return f->setStatus;
  }
  static EFI_STATUS EFIAPI Types(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** types, UINTN* count) {
    FakeAip* f = Of(This);
    f->typesCalls++;
    if (standard::IsError(f->typesStatus)) return f->typesStatus;
    *types = static_cast<EFI_GUID*>(PoolCopy(&f->type, sizeof(EFI_GUID)));
    *count = 1;
    return standard::kSuccess;
  }

  // An instance answering for the HSTI type with `t` (its first `size`
  // bytes when size is given).
  static FakeAip Make(const Bytes& t, int64_t size = -1) {
    FakeAip f{};
    f.aip = {Get, Set, Types};
    f.type = standard::kHstiInformationTypeGuid<EFI_GUID>;
    std::memcpy(f.table, t.data(), t.size());
    f.size = size < 0 ? t.size() : static_cast<uint64_t>(size);
    return f;
  }

  EFI_HANDLE Install(emu::Firmware& fw) {
    EFI_HANDLE h = nullptr;
    fw.Install(&h, standard::kAdapterInformationProtocolGuid<EFI_GUID>, &aip);
    return h;
  }
};
static_assert(offsetof(FakeAip, aip) == 0);

}  // namespace hsti_test
