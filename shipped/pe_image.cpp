// PE32+ loading: headers, sections, base relocations.
#include "shipped/pe_image.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace shipped {
namespace {

// Offsets of the published PE format.
constexpr size_t kDosLfanew = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kCoffSize = 20;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr size_t kOptEntry = 16;
constexpr size_t kOptImageBase = 24;
constexpr size_t kOptSectionAlignment = 32;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptSizeOfHeaders = 60;
constexpr size_t kOptSubsystem = 68;
constexpr size_t kOptNumberOfRvaAndSizes = 108;
constexpr size_t kOptDirectories = 112;
constexpr size_t kDirBaseReloc = 5;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelDir64 = 10;
// A driver of a few pages; anything far larger is not one.
constexpr uint32_t kMaxImageSize = 64u << 20;
constexpr size_t kPage = 4096;

// Assembles the value byte by byte, low byte first, so `at` needs no alignment: bytes 64 86 read
// as 0x8664. Nothing here checks bounds, so callers must have proved that the range lies inside
// `b`.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(U32(b, at)) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// [at, at + length) lies within `size` bytes.
bool Within(uint64_t at, uint64_t length, uint64_t size) { return at <= size && length <= size - at; }

}  // namespace

PeImage::~PeImage() { Unload(); }

// Load, Fail and the destructor all release the mapping here. Clearing the fields makes a second
// call harmless; pointers got from SectionAt or base() are dead afterwards.
void PeImage::Unload() {
  if (base_ != nullptr) munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  sections_.clear();
}

// Returns false so that a check can end in `return Fail(...)`. The text outlives the Unload, and
// error() has meaning only after a Load that returned false.
bool PeImage::Fail(const std::string& text) {
  error_ = text;
  Unload();
  return false;
}

// The range must fit in one section; one that runs from a section into its neighbour gives null.
// The `rva >= s.rva` test comes first because the unsigned subtraction would wrap otherwise.
const PeSection* PeImage::SectionAt(uint64_t rva, uint64_t length) const {
  for (const PeSection& s : sections_) {
    if (rva >= s.rva && Within(rva - s.rva, length, s.size)) return &s;
  }
  return nullptr;
}

bool PeImage::Load(const std::vector<uint8_t>& file) {
  Unload();
  relocations_ = 0;
  if (file.size() < kDosLfanew + 4 || file[0] != 'M' || file[1] != 'Z') return Fail("not an MZ file");
  const uint32_t pe = U32(file, kDosLfanew);
  // The range test must stay on the left: it covers the 4 signature bytes and the 20-byte COFF
  // header, so the U32 here and the U16 reads below stay inside the file.
  if (!Within(pe, 4 + kCoffSize, file.size()) || U32(file, pe) != kPeSignature)
    return Fail("no PE signature at the offset the DOS header gives");
  const size_t coff = pe + 4;
  if (U16(file, coff) != kMachineX64) return Fail("machine is not x86-64: " + Hex(U16(file, coff)));
  const uint16_t sectionCount = U16(file, coff + 2);
  const uint16_t optSize = U16(file, coff + 16);
  const size_t opt = coff + kCoffSize;
  // The minimum of 112 bytes covers every fixed field read below, the last being the 4-byte
  // directory count at offset 108.
  if (optSize < kOptDirectories || !Within(opt, optSize, file.size()))
    return Fail("optional header too short or past the end of the file");
  if (U16(file, opt) != kMagicPe32Plus) return Fail("optional header is not PE32+");
  const uint32_t imageSize = U32(file, opt + kOptSizeOfImage);
  const uint32_t headerSize = U32(file, opt + kOptSizeOfHeaders);
  const uint32_t alignment = U32(file, opt + kOptSectionAlignment);
  entryRva_ = U32(file, opt + kOptEntry);
  preferredBase_ = U64(file, opt + kOptImageBase);
  subsystem_ = U16(file, opt + kOptSubsystem);
  if (imageSize == 0 || imageSize > kMaxImageSize)
    return Fail("size of image " + Hex(imageSize) + " out of range");
  if (alignment < kPage || alignment % kPage != 0)
    return Fail("section alignment " + Hex(alignment) + " is not a multiple of the page size");
  // Both limits serve the header memcpy below: one bounds what it writes to the mapping, the other
  // what it reads from the file.
  if (headerSize > imageSize || headerSize > file.size())
    return Fail("headers larger than the image or the file");
  const size_t sectionTable = opt + optSize;
  // The headers are known to fit in the file, so a table inside them lets the section loop read
  // each 40-byte header unchecked.
  if (!Within(sectionTable, static_cast<uint64_t>(sectionCount) * kSectionHeaderSize, headerSize))
    return Fail("section table outside the headers");
  const uint32_t dirCount = U32(file, opt + kOptNumberOfRvaAndSizes);
  uint32_t relocRva = 0;
  uint32_t relocSize = 0;
  // The count alone is not enough: the optional header must also reach past entry 5, to 112 + 6 *
  // 8 = 160 bytes. Otherwise relocSize stays 0 and no relocation is applied.
  if (dirCount > kDirBaseReloc && Within(kOptDirectories, (kDirBaseReloc + 1) * 8, optSize)) {
    relocRva = U32(file, opt + kOptDirectories + kDirBaseReloc * 8);
    relocSize = U32(file, opt + kOptDirectories + kDirBaseReloc * 8 + 4);
  }

  size_ = (static_cast<size_t>(imageSize) + kPage - 1) / kPage * kPage;
  // Anonymous pages start as zeros, so whatever part of a section the file does not fill reads as
  // zero. They stay writable until the relocations are done.
  void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    size_ = 0;
    return Fail("cannot map " + Hex(imageSize) + " bytes");
  }
  base_ = static_cast<uint8_t*>(map);
  std::memcpy(base_, file.data(), headerSize);

  for (uint16_t i = 0; i < sectionCount; i++) {
    const size_t h = sectionTable + i * kSectionHeaderSize;
    PeSection s;
    // The name field is 8 bytes and has no terminator when all are used, hence strnlen.
    s.name.assign(reinterpret_cast<const char*>(&file[h]),
                  strnlen(reinterpret_cast<const char*>(&file[h]), 8));
    const uint32_t virtualSize = U32(file, h + 8);
    s.rva = U32(file, h + 12);
    const uint32_t rawSize = U32(file, h + 16);
    const uint32_t rawOffset = U32(file, h + 20);
    const uint32_t flags = U32(file, h + 36);
    s.size = virtualSize != 0 ? virtualSize : rawSize;
    s.executable = (flags & kScnMemExecute) != 0;
    s.writable = (flags & kScnMemWrite) != 0;
    // Keeps sections off the headers and bounds the memcpy below. With every end within imageSize,
    // at most 64 MB, the 32-bit sums in the overlap test cannot wrap.
    if (s.rva < headerSize || s.rva % kPage != 0 || !Within(s.rva, s.size, imageSize))
      return Fail("section " + s.name + " (" + Hex(s.rva) + ", " + Hex(s.size) + " bytes) outside the image");
    for (const PeSection& other : sections_) {
      // Ends are exclusive, so a section of 0x1000 bytes at 0x1000 may be followed by one at
      // 0x2000.
      if (s.rva < other.rva + other.size && other.rva < s.rva + s.size)
        return Fail("section " + s.name + " overlaps section " + other.name);
    }
    // File data beyond the section's size is dropped: with a size of 0x123 and 0x200 raw bytes,
    // 0x123 are copied.
    const uint32_t copy = rawSize < s.size ? rawSize : s.size;
    if (copy != 0 && !Within(rawOffset, copy, file.size()))
      return Fail("section " + s.name + "'s data lies past the end of the file");
    if (copy != 0) std::memcpy(base_ + s.rva, &file[rawOffset], copy);
    sections_.push_back(s);
  }

  // Must follow the loop, as SectionAt searches only the sections recorded so far.
  const PeSection* code = SectionAt(entryRva_, 1);
  if (code == nullptr || !code->executable) return Fail("entry point " + Hex(entryRva_) + " is not in code");
  // Relocate writes into code sections too, so it has to run before the protections are set. It
  // has already called Fail when it returns false.
  if (relocSize != 0 && !Relocate(relocRva, relocSize)) return false;

  // Headers read-only, code read and execute, data as the section says.
  mprotect(base_, size_, PROT_READ);
  for (const PeSection& s : sections_) {
    const size_t length = (s.size + kPage - 1) / kPage * kPage;
    // Executable wins over writable, so a section flagged as both gets no write access.
    const int prot = s.executable ? PROT_READ | PROT_EXEC : s.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    if (mprotect(base_ + s.rva, length, prot) != 0) return Fail("cannot protect section " + s.name);
  }
  return true;
}

// Moves each listed 64-bit pointer by the distance between the actual and the preferred base:
// linked for 0x10000 and mapped at 0x50000, a stored 0x11008 becomes 0x51008. A lower actual base
// works too, because the unsigned arithmetic wraps back.
bool PeImage::Relocate(uint32_t dirRva, uint32_t dirSize) {
  if (SectionAt(dirRva, dirSize) == nullptr) return Fail("base relocation directory outside every section");
  const uint64_t delta = reinterpret_cast<uint64_t>(base_) - preferredBase_;
  // The directory is read from the mapped copy, before anything is patched:
  // a relocation that pointed into the directory itself is refused below.
  std::vector<uint8_t> dir(base_ + dirRva, base_ + dirRva + dirSize);
  size_t at = 0;
  while (at < dir.size()) {
    if (!Within(at, 8, dir.size())) return Fail("base relocation block header cut short");
    const uint32_t page = U32(dir, at);
    const uint32_t blockSize = U32(dir, at + 4);
    // A size of at least 8 guarantees that the outer loop advances, and an even one keeps the last
    // 2-byte entry inside the block.
    if (blockSize < 8 || blockSize % 2 != 0 || !Within(at, blockSize, dir.size()))
      return Fail("base relocation block at " + Hex(dirRva + at) + " has a bad size " + Hex(blockSize));
    for (size_t e = at + 8; e < at + blockSize; e += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 with page 0x2000
      // is type 10 at 0x2123.
      const uint16_t entry = U16(dir, e);
      const unsigned type = entry >> 12;
      const uint64_t target = static_cast<uint64_t>(page) + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64)
        return Fail("base relocation type " + std::to_string(type) + " at " + Hex(target) +
                    " is not supported");
      if (SectionAt(target, 8) == nullptr)
        return Fail("base relocation at " + Hex(target) + " outside every section");
      // Tests all 8 patched bytes: with the directory at 0x5000, a target of 0x4FF8 passes and
      // 0x4FF9 is refused.
      if (target < dirRva + dirSize && dirRva < target + 8)
        return Fail("base relocation at " + Hex(target) + " patches the relocation directory");
      uint64_t value;
      // The target may be unaligned, so the value is copied out and back instead of being accessed
      // through a pointer.
      std::memcpy(&value, base_ + target, 8);
      value += delta;
      std::memcpy(base_ + target, &value, 8);
      relocations_++;
    }
    at += blockSize;
  }
  return true;
}

// An empty result always comes with *error set, for an unreadable and for an empty file alike; on
// success *error is left as it was.
std::vector<uint8_t> ReadFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return {};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) *error = path + " is empty";
  return bytes;
}

}  // namespace shipped
