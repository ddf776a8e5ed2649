// Tables handed to HstiSetTable and to an instance's SetInformation: any
// size and any bytes. The validation must agree with a model of the rule
// written from the table layout; a published table is read back and checked
// byte for byte, a refused one leaves nothing behind, and pool holds exactly
// the instance and its table copy afterwards.
//
// Input: flags, u16 size and bytes of the first table, u16 size and bytes
// of the second, u32 byte index and u8 mask for HstiSetFeaturesVerified.
// Flag bits repair fields so that mutations reach the deeper tests: 0 sets
// Version 3 in both tables, 1 and 2 put the role of the first and second
// table into 1..4, 3 hands SetInformation the instance's own buffer.
#include <cstring>
#include <vector>

#include "emu/standard.h"
#include "hsti/hsti.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFixed = 524;
constexpr size_t kMaxTable = 4096;

uint32_t Get32(const Bytes& t, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t{t[at + i]} << (8 * i);
  return v;
}
uint16_t Get16(const Bytes& t, size_t at) { return static_cast<uint16_t>(t[at] | t[at + 1] << 8); }

// The validation rule, from the table layout.
bool ModelCheck(const Bytes& t) {
  const uint64_t size = t.size();
  if (size < kFixed) return false;
  const uint64_t n = Get32(t, 520);
  if ((size - kFixed) / 3 < n) return false;
  if (Get32(t, 0) != 3) return false;
  const uint32_t role = Get32(t, 4);
  if (role < 1 || role > 4) return false;
  bool idEnds = false;
  for (size_t i = 0; i < 256 && !idEnds; i++) idEnds = Get16(t, 8 + 2 * i) == 0;
  if (!idEnds) return false;
  const uint64_t e = size - kFixed - 3 * n;
  if (e == 0 || e % 2 != 0) return false;
  for (uint64_t i = 0; i < e / 2; i++)
    if (Get16(t, kFixed + 3 * n + 2 * i) == 0) return true;
  return false;
}

Bytes TakeTable(fuzz::Input& in, bool fixVersion, bool fixRole) {
  Bytes t(in.U16() % (kMaxTable + 1), 0);
  Bytes b = in.Bytes(t.size());
  if (!b.empty()) std::memcpy(t.data(), b.data(), b.size());
  if (t.size() >= kFixed) {
    if (fixVersion) t[0] = 3, t[1] = t[2] = t[3] = 0;
    if (fixRole) t[4] = static_cast<uint8_t>(1 + t[4] % 4), t[5] = t[6] = t[7] = 0;
  }
  return t;
}

// A table as published: roles other than 1 lose their required features.
Bytes Published(Bytes t) {
  const uint64_t n = Get32(t, 520);
  if (Get32(t, 4) != 1) std::memset(t.data() + kFixed, 0, n);
  return t;
}

Bytes ReadBack(EFI_ADAPTER_INFORMATION_PROTOCOL* aip, fuzz::Env& env) {
  void* block = nullptr;
  UINTN size = 0;
  FUZZ_CHECK(aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size) ==
             standard::kSuccess);
  FUZZ_CHECK(env.fw().Block(block) != nullptr && env.fw().Block(block)->size == size);
  Bytes out(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  env.Free(block);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  // Exactly sized heap copies: a read past a table's end is an overflow.
  const Bytes first = TakeTable(in, flags & 1, flags & 2);
  const Bytes second = TakeTable(in, flags & 1, flags & 4);
  const uint32_t byteIndex = in.U32() % 64;
  const uint8_t mask = in.U8();

  fuzz::Env env;
  const bool valid = ModelCheck(first);
  FUZZ_CHECK(HstiCheckTable(first.data(), first.size()) == (valid ? TRUE : FALSE));
  FUZZ_CHECK(HstiCheckTable(nullptr, first.size()) == FALSE);

  const uint64_t mark = env.Mark();
  const EFI_STATUS status = HstiSetTable(first.data(), first.size());
  const auto handles = env.fw().HandlesWith(standard::kAdapterInformationProtocolGuid<EFI_GUID>);
  if (!valid) {
    FUZZ_CHECK(status == standard::kVolumeCorrupted);
    FUZZ_CHECK(handles.empty() && env.Since(mark).empty());
    return 0;
  }
  FUZZ_CHECK(status == standard::kSuccess && handles.size() == 1);
  auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(
      env.fw().Interface(handles[0], standard::kAdapterInformationProtocolGuid<EFI_GUID>));
  auto* instance =
      reinterpret_cast<HstiInstance*>(reinterpret_cast<uint8_t*>(aip) - offsetof(HstiInstance, Aip));
  Bytes current = Published(first);
  FUZZ_CHECK(ReadBack(aip, env) == current);

  // One table per role and implementation ID.
  FUZZ_CHECK(HstiSetTable(first.data(), first.size()) == standard::kAlreadyStarted);
  FUZZ_CHECK(env.fw().HandlesWith(standard::kAdapterInformationProtocolGuid<EFI_GUID>).size() == 1);

  // Replace it: the instance's own buffer, or the second table.
  const uint64_t capacity = instance->TableCapacity;
  Bytes replacement = second;
  void* block = replacement.data();
  if ((flags & 8) != 0) {
    replacement.assign(static_cast<uint8_t*>(instance->Table),
                       static_cast<uint8_t*>(instance->Table) + (second.size() % (instance->TableSize + 1)));
    block = instance->Table;
  }
  const bool replaceValid = ModelCheck(replacement);
  // An empty table still has an address: a null block is another case.
  uint8_t none = 0;
  if (block == nullptr) block = &none;
  const EFI_STATUS set =
      aip->SetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, block, replacement.size());
  FUZZ_CHECK(set == (replaceValid ? standard::kSuccess : standard::kVolumeCorrupted));
  if (replaceValid) current = replacement;
  FUZZ_CHECK(ReadBack(aip, env) == current);
  FUZZ_CHECK(instance->TableSize == current.size() && instance->TableSize <= instance->TableCapacity);
  FUZZ_CHECK(instance->TableCapacity == (current.size() > capacity ? current.size() : capacity));

  // Found again under what it holds now, and its verified bits set.
  std::vector<CHAR16> id(256);
  for (size_t i = 0; i < 256; i++) id[i] = Get16(current, 8 + 2 * i);
  const uint32_t role = Get32(current, 4);
  void* copy = nullptr;
  uint64_t copySize = 0;
  FUZZ_CHECK(HstiFindInstance(role, id.data(), &copy, &copySize) == aip);
  FUZZ_CHECK(copySize == current.size() && std::memcmp(copy, current.data(), copySize) == 0);
  env.Free(copy);
  FUZZ_CHECK(HstiFindInstance(role, nullptr, nullptr, nullptr) == aip);

  const uint64_t n = Get32(current, 520);
  const EFI_STATUS verified = HstiSetFeaturesVerified(role, id.data(), byteIndex, mask);
  if (byteIndex < n) {
    FUZZ_CHECK(verified == standard::kSuccess);
    current[kFixed + 2 * n + byteIndex] |= mask;
  } else {
    FUZZ_CHECK(verified == standard::kUnsupported);
  }
  FUZZ_CHECK(ReadBack(aip, env) == current);

  // What stays: the instance and its table, nothing else.
  const auto kept = env.Since(mark);
  FUZZ_CHECK(kept.size() == 2);
  for (const emu::PoolBlock& b : kept) FUZZ_CHECK(b.address == instance || b.address == instance->Table);
  return 0;
}
