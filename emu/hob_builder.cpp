// The HOB list builder: byte images of PI HOB lists for tests, well-formed
// or deliberately not.
#include "emu/hob_builder.h"

#include <cstring>

namespace emu {
namespace {

// The Add methods append through this to bytes_, and Bytes wraps the result in the optional
// handoff and end entries.
void Put(std::vector<uint8_t>& out, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

template <class T>
void PutValue(std::vector<uint8_t>& out, T value) {
  Put(out, &value, sizeof(value));
}

// Eight bytes: type, length and a zero reserved word. The length is written as given, unchecked.
void PutHeader(std::vector<uint8_t>& out, uint16_t type, uint16_t length) {
  PutValue<uint16_t>(out, type);
  PutValue<uint16_t>(out, length);
  PutValue<uint32_t>(out, 0);
}

// Adding 7 and clearing the low three bits turns 29 into 32 and leaves 32 alone.
size_t RoundUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

HobBuilder& HobBuilder::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data, int hobLength) {
  const size_t natural = RoundUp8(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  // A negative hobLength means the natural length. Any other value changes the header alone, not
  // the bytes stored, which is how a malformed HOB is made.
  const uint16_t length = static_cast<uint16_t>(hobLength < 0 ? natural : static_cast<size_t>(hobLength));
  PutHeader(bytes_, standard::kHobTypeGuidExtension, length);
  Put(bytes_, &name, sizeof(name));
  Put(bytes_, data.data(), data.size());
  // Zero padding up to the natural size: 5 data bytes make 24 + 5 = 29, so 3 zeros follow and the
  // next HOB starts aligned.
  bytes_.resize(bytes_.size() + natural - sizeof(EFI_HOB_GUID_TYPE) - data.size(), 0);
  return *this;
}

HobBuilder& HobBuilder::AddRaw(const std::vector<uint8_t>& bytes) {
  Put(bytes_, bytes.data(), bytes.size());
  return *this;
}

HobBuilder& HobBuilder::AddHeapHob(uint32_t handle, const std::vector<uint8_t>& data, uint8_t persistence,
                                   uint8_t valid, uint32_t signature, int hobLength) {
  // The fixed fields take 16 bytes ahead of the data. The size field holds the true data size even
  // when hobLength is overridden.
  std::vector<uint8_t> body;
  PutValue<uint32_t>(body, signature);
  PutValue<uint32_t>(body, handle);
  PutValue<uint32_t>(body, static_cast<uint32_t>(data.size()));
  PutValue<uint8_t>(body, persistence);
  PutValue<uint8_t>(body, valid);
  PutValue<uint16_t>(body, 0);
  Put(body, data.data(), data.size());
  return AddGuidHob(kHeapHobGuid, body, hobLength);
}

std::vector<uint8_t> HobBuilder::Bytes(bool withEnd, bool withHandoff) const {
  std::vector<uint8_t> out;
  if (withHandoff) {
    PutHeader(out, EFI_HOB_TYPE_HANDOFF, kHandoffHobLength);
    PutValue<uint32_t>(out, 9);  // handoff table version
    PutValue<uint32_t>(out, 0);  // boot with full configuration
    // Five zero addresses complete the handoff entry: 8 + 4 + 4 + 40 = 56 bytes.
    for (int i = 0; i < 5; i++) PutValue<uint64_t>(out, 0);
  }
  Put(out, bytes_.data(), bytes_.size());
  if (withEnd) PutHeader(out, standard::kHobTypeEndOfHobList, sizeof(EFI_HOB_GENERIC_HEADER));
  return out;
}

}  // namespace emu
