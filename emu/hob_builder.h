// HOB lists for tests, well-formed or not, with the heap HOBs the driver
// imports; the heap HOB's layout is known here, not in the firmware.
#pragma once

#include <cstdint>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "emu/standard.h"

namespace emu {

// Heap HOBs: a GUID extension HOB with this name, a 16-byte heap header
// {u32 Signature, u32 BufferHandle, u32 BufferSize, u8 Persistence, u8 Valid,
// u16 reserved}, then the buffer's data.
inline constexpr EFI_GUID kHeapHobGuid = standard::kHeapHobGuid<EFI_GUID>;
inline constexpr size_t kHeapHobHeaderLength = 40;  // GUID HOB header + heap header

// Builds the bytes of a HOB list. Bytes() puts the handoff HOB first, then
// the HOBs added, then the end HOB; Firmware::InstallHobList() puts them in
// firmware memory.
class HobBuilder {
 public:
  // A GUID extension HOB: header, name and `data`. HobLength is 24 +
  // data.size() rounded up to 8 unless `hobLength` overrides it.
  HobBuilder& AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data, int hobLength = -1);
  // Raw bytes appended as they are (any HOB, well-formed or not).
  HobBuilder& AddRaw(const std::vector<uint8_t>& bytes);
  // A heap HOB (type 4, the heap HOB GUID, a 16-byte heap header and data).
  HobBuilder& AddHeapHob(uint32_t handle, const std::vector<uint8_t>& data, uint8_t persistence = 1,
                         uint8_t valid = 1, uint32_t signature = 0x50414548, int hobLength = -1);
  // withHandoff: the handoff HOB first (its EfiEndOfHobList is filled in by
  // InstallHobList). withEnd: the end HOB (type 0xFFFF, length 8) last.
  std::vector<uint8_t> Bytes(bool withEnd = true, bool withHandoff = true) const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace emu
