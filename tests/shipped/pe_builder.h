// A small PE32+ image made field by field from the published PE format: a
// code section at 0x1000, a data section at 0x2000 holding one pointer to
// the code (preferred base + 0x1000), and a relocation section at 0x3000
// with one DIR64 entry for that pointer. Tests damage one field at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace shipped_test {

inline constexpr uint64_t kPreferredBase = 0x180000000;

struct PeFile {
  std::vector<uint8_t> bytes;
  // File offsets of the fields tests change.
  static constexpr size_t kPe = 0x80;
  static constexpr size_t kOpt = kPe + 24;
  static constexpr size_t kEntry = kOpt + 16;
  static constexpr size_t kSizeOfImage = kOpt + 56;
  static constexpr size_t kSections = kOpt + 240;
  static size_t Section(int i) { return kSections + 40 * static_cast<size_t>(i); }
  static constexpr size_t kCodeRaw = 0x400;
  static constexpr size_t kDataRaw = 0x600;
  static constexpr size_t kRelocRaw = 0x800;

  void Put16(size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void Put32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
};

// `code` goes at RVA 0x1000 (at most 512 bytes); the entry point is its
// first byte.
inline PeFile MakePe(const std::vector<uint8_t>& code) {
  PeFile f;
  f.bytes.assign(0xA00, 0);
  f.bytes[0] = 'M';
  f.bytes[1] = 'Z';
  f.Put32(0x3C, PeFile::kPe);
  f.Put32(PeFile::kPe, 0x00004550);
  f.Put16(PeFile::kPe + 4, 0x8664);  // machine
  f.Put16(PeFile::kPe + 6, 3);       // sections
  f.Put16(PeFile::kPe + 20, 240);    // optional header size
  f.Put16(PeFile::kPe + 22, 0x2022);
  const size_t o = PeFile::kOpt;
  f.Put16(o, 0x20B);
  f.Put32(o + 16, 0x1000);  // entry
  f.Put64(o + 24, kPreferredBase);
  f.Put32(o + 32, 0x1000);  // section alignment
  f.Put32(o + 36, 0x200);   // file alignment
  f.Put32(o + 56, 0x4000);  // size of image
  f.Put32(o + 60, 0x400);   // size of headers
  f.Put16(o + 68, 11);      // boot-service driver
  f.Put32(o + 108, 16);
  f.Put32(o + 112 + 5 * 8, 0x3000);  // base relocation directory
  f.Put32(o + 112 + 5 * 8 + 4, 12);
  struct Sec {
    const char* name;
    uint32_t rva, raw, flags;
  };
  const Sec secs[] = {{".text", 0x1000, PeFile::kCodeRaw, 0x60000020},
                      {".data", 0x2000, PeFile::kDataRaw, 0xC0000040},
                      {".reloc", 0x3000, PeFile::kRelocRaw, 0x42000040}};
  for (int i = 0; i < 3; i++) {
    const size_t h = PeFile::Section(i);
    std::memcpy(&f.bytes[h], secs[i].name, std::strlen(secs[i].name));
    f.Put32(h + 8, 0x200);  // virtual size
    f.Put32(h + 12, secs[i].rva);
    f.Put32(h + 16, 0x200);
    f.Put32(h + 20, secs[i].raw);
    f.Put32(h + 36, secs[i].flags);
  }
  std::memcpy(&f.bytes[PeFile::kCodeRaw], code.data(), code.size());
  f.Put64(PeFile::kDataRaw, kPreferredBase + 0x1000);
  // One block: page 0x2000, size 12, a DIR64 entry at offset 0, padding.
  f.Put32(PeFile::kRelocRaw, 0x2000);
  f.Put32(PeFile::kRelocRaw + 4, 12);
  f.Put16(PeFile::kRelocRaw + 8, 0xA000);
  f.Put16(PeFile::kRelocRaw + 10, 0x0000);
  return f;
}

}  // namespace shipped_test
