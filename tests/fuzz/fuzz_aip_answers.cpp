// Other images' Adapter Information instances, answering GetSupportedTypes,
// GetInformation and SetInformation with any status, type count, type list,
// table size and table bytes, met by HstiSetTable and HstiSetFeaturesVerified.
// The search must pick the instance a model of the search picks, every
// buffer an instance hands over must be released, and only the driver's own
// instance and its table may stay in pool.
//
// Input: u8 instance count (0-4), u8 order (bit 0: the driver publishes
// before the others are installed), u32 byte index, u8 mask, then per
// instance: u8 types status, u8 type count, u8 type mask (bit 4: null
// array), u8 info status, u8 role, u8 ID choice, u16 size, u8 patch count
// and that many (u16 offset, u8 value) patches, u8 set status.
#include <array>
#include <cstring>
#include <vector>

#include "emu/standard.h"
#include "hsti/hsti.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxTable = 1200;
constexpr EFI_STATUS kStatuses[] = {
    standard::kSuccess,          standard::kWarnUnknownGlyph, standard::kWarnStaleData,
    standard::kInvalidParameter, standard::kUnsupported,      standard::kOutOfResources,
    standard::kDeviceError,      standard::kNotFound,         0x8000000000000000};
EFI_STATUS PickStatus(uint8_t b) { return kStatuses[b % (sizeof(kStatuses) / sizeof(kStatuses[0]))]; }

// The platform's implementation ID (emu/standard.h) as 16-bit characters.
constexpr auto kPlatformIdChars = [] {
  std::array<char16_t, sizeof standard::kPlatformImplementationId> id{};
  for (size_t i = 0; i < id.size(); i++)
    id[i] = static_cast<unsigned char>(standard::kPlatformImplementationId[i]);
  return id;
}();
const char16_t* const kPlatformId = kPlatformIdChars.data();
const char16_t kOtherId[] = u"QEL HSTI Implementation V3";

struct Fake {
  EFI_ADAPTER_INFORMATION_PROTOCOL aip;  // first: This is the record
  fuzz::Env* env;
  EFI_STATUS typesStatus;
  unsigned typeCount;
  uint8_t typeMask;  // bit i: entry i is the HSTI type; bit 4: a null array
  EFI_STATUS infoStatus;
  Bytes table;
  EFI_STATUS setStatus;
  int setCalls;
  Bytes lastSet;
};

Fake* Of(EFI_ADAPTER_INFORMATION_PROTOCOL* p) { return reinterpret_cast<Fake*>(p); }

EFI_STATUS EFIAPI FakeTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** types, UINTN* count) {
  Fake* f = Of(This);
  if (standard::IsError(f->typesStatus)) return f->typesStatus;
  EFI_GUID* array = nullptr;
  if ((f->typeMask & 0x10) == 0) {
    array = static_cast<EFI_GUID*>(
        f->env->Allocate(EFI_MEMORY_TYPE{standard::kBootServicesData}, f->typeCount * sizeof(EFI_GUID)));
    for (unsigned i = 0; array != nullptr && i < f->typeCount; i++) {
      array[i] = standard::kHstiInformationTypeGuid<EFI_GUID>;
      // Near misses: one half of the GUID differs.
      if ((f->typeMask >> i & 1) == 0) array[i].Data4[7 - (i & 1) * 7] ^= 0x80;
    }
  }
  *types = array;
  *count = f->typeCount;
  return f->typesStatus;
}

EFI_STATUS EFIAPI FakeGet(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID*, void** block,
                          UINTN* size) {
  Fake* f = Of(This);
  if (standard::IsError(f->infoStatus)) return f->infoStatus;
  void* copy = f->env->Allocate(EFI_MEMORY_TYPE{standard::kBootServicesData}, f->table.size());
  if (copy != nullptr && !f->table.empty()) std::memcpy(copy, f->table.data(), f->table.size());
  *block = copy;
  *size = f->table.size();
  return f->infoStatus;
}

EFI_STATUS EFIAPI FakeSet(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID*, void* block, UINTN size) {
  Fake* f = Of(This);
  f->setCalls++;
  f->lastSet.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  return f->setStatus;
}

void PutId(Bytes& t, const char16_t* id) {
  for (size_t i = 0; id[i] != 0; i++) {
    t[8 + 2 * i] = static_cast<uint8_t>(id[i]);
    t[9 + 2 * i] = static_cast<uint8_t>(id[i] >> 8);
  }
}

// The platform's own table, as the builder makes it (emu/standard.h), with
// no verified bit.
Bytes PlatformTable() {
  Bytes t(standard::kPlatformTableSize);
  standard::WritePlatformTable(t.data(), 0);
  return t;
}

void TakeFake(fuzz::Input& in, Fake& f) {
  f.typesStatus = PickStatus(in.U8());
  f.typeCount = in.U8() % 5;
  f.typeMask = in.U8();
  f.infoStatus = PickStatus(in.U8());
  Bytes t = PlatformTable();
  t[4] = in.U8() % 6;
  switch (in.U8() % 4) {
    case 0:
      break;
    case 1:
      std::memset(t.data() + 8, 0, 512);
      PutId(t, kOtherId);
      break;
    case 2:  // the platform ID without its zero character
      std::memset(t.data() + 8 + 2 * 26, 'x', 512 - 2 * 26);
      break;
    default:  // a prefix of the platform ID
      std::memset(t.data() + 8 + 2 * 25, 0, 2);
      break;
  }
  t.resize(in.U16() % (kMaxTable + 1), 0);
  for (unsigned patches = in.U8() % 8; patches > 0 && !t.empty(); patches--) {
    const size_t at = in.U16() % t.size();
    t[at] = in.U8();
  }
  f.table = t;
  f.setStatus = PickStatus(in.U8());
}

// What the search must conclude about one instance's answers.
bool ModelMatches(const Fake& f, uint32_t role, const char16_t* id) {
  if (standard::IsError(f.typesStatus) || (f.typeMask & 0x10) != 0) return false;
  if ((f.typeMask & ((1u << f.typeCount) - 1)) == 0) return false;
  if (standard::IsError(f.infoStatus)) return false;
  const Bytes& t = f.table;
  if (t.size() < 8 || (t[4] | t[5] << 8 | t[6] << 16 | static_cast<uint32_t>(t[7]) << 24) != role)
    return false;
  for (size_t i = 0; i < 256; i++) {
    if (8 + 2 * i + 2 > t.size()) return false;
    const char16_t c = static_cast<char16_t>(t[8 + 2 * i] | t[9 + 2 * i] << 8);
    if (c != id[i]) return false;
    if (c == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const unsigned count = in.U8() % 5;
  const bool publishFirst = (in.U8() & 1) != 0;
  const uint32_t byteIndex = in.U32() % 16;
  const uint8_t mask = in.U8();

  fuzz::Env env;
  std::vector<Fake> fakes(count);
  for (Fake& f : fakes) {
    f.aip = {FakeGet, FakeSet, FakeTypes};
    f.env = &env;
    TakeFake(in, f);
  }
  const Bytes platform = PlatformTable();

  // The instances in handle order; -1 stands for the driver's own.
  std::vector<int> order;
  const uint64_t mark = env.Mark();
  EFI_STATUS published = standard::kNotStarted;
  bool othersMatch = false;
  auto publish = [&] {
    published = HstiSetTable(platform.data(), platform.size());
    FUZZ_CHECK(published == (othersMatch ? standard::kAlreadyStarted : standard::kSuccess));
    if (published == standard::kSuccess) order.push_back(-1);
  };
  if (publishFirst) publish();
  for (unsigned i = 0; i < count; i++) {
    EFI_HANDLE h = nullptr;
    FUZZ_CHECK(env.fw().Install(&h, standard::kAdapterInformationProtocolGuid<EFI_GUID>, &fakes[i].aip) ==
               standard::kSuccess);
    order.push_back(static_cast<int>(i));
    othersMatch = othersMatch || ModelMatches(fakes[i], 1, kPlatformId);
  }
  if (!publishFirst) publish();

  // The first instance in handle order that answers for the platform's
  // table takes the verified bits.
  int match = -2;
  for (int i : order) {
    if (i == -1 || ModelMatches(fakes[static_cast<size_t>(i)], 1, kPlatformId)) {
      match = i;
      break;
    }
  }
  const EFI_STATUS verified =
      HstiSetFeaturesVerified(1, reinterpret_cast<const CHAR16*>(kPlatformId), byteIndex, mask);
  if (match == -2) {
    FUZZ_CHECK(verified == standard::kNotStarted);
  } else if (match == -1) {
    FUZZ_CHECK(verified == (byteIndex < 6 ? standard::kSuccess : standard::kUnsupported));
  } else {
    const Fake& f = fakes[static_cast<size_t>(match)];
    const Bytes& t = f.table;
    uint64_t n = 0;
    if (t.size() >= 524) n = t[520] | t[521] << 8 | t[522] << 16 | uint64_t{t[523]} << 24;
    const bool inside = t.size() >= 524 && byteIndex < n && 524 + 2 * n + byteIndex < t.size();
    FUZZ_CHECK(verified == (inside ? f.setStatus : standard::kUnsupported));
    FUZZ_CHECK(f.setCalls == (inside ? 1 : 0));
    if (inside) {
      Bytes expected = t;
      expected[524 + 2 * n + byteIndex] |= mask;
      FUZZ_CHECK(f.lastSet == expected);
    }
  }
  for (int i = 0; i < static_cast<int>(count); i++)
    FUZZ_CHECK(i == match || fakes[static_cast<size_t>(i)].setCalls == 0);

  // A search with no place for the copy releases it too.
  if (match != -2) {
    void* want = match == -1 ? nullptr : &fakes[static_cast<size_t>(match)].aip;
    EFI_ADAPTER_INFORMATION_PROTOCOL* found =
        HstiFindInstance(1, reinterpret_cast<const CHAR16*>(kPlatformId), nullptr, nullptr);
    FUZZ_CHECK(found != nullptr && (want == nullptr || found == want));
  }

  // Every buffer the other instances handed over was released; only the
  // driver's own instance and its table copy stay.
  FUZZ_CHECK(env.Since(mark).size() == (published == standard::kSuccess ? 2u : 0u));
  return 0;
}
