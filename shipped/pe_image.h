// A PE32+ loader for the production image, written from the published PE
// format: it checks the headers, maps the image, copies the sections and
// applies the base relocations (DIR64, with ABSOLUTE as padding), and does
// nothing else to the bytes. The file is untrusted input: every offset, size
// and address is checked before use, and a damaged file gives an error text,
// never a mapping that could lead a call astray.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace shipped {

struct PeSection {
  std::string name;
  uint32_t rva;
  uint32_t size;  // VirtualSize
  bool executable;
  bool writable;
};

class PeImage {
 public:
  PeImage() = default;
  ~PeImage();
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  // Maps `file` (the bytes of a PE32+ x86-64 image) at an address the system
  // chooses. Returns false and sets error() on any fault of the file.
  bool Load(const std::vector<uint8_t>& file);

  const std::string& error() const { return error_; }
  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  uint64_t preferredBase() const { return preferredBase_; }
  uint32_t entryRva() const { return entryRva_; }
  void* entry() const { return base_ + entryRva_; }
  uint16_t subsystem() const { return subsystem_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  size_t relocationsApplied() const { return relocations_; }
  bool Contains(uint64_t address) const {
    return base_ != nullptr && address >= reinterpret_cast<uint64_t>(base_) &&
           address - reinterpret_cast<uint64_t>(base_) < size_;
  }
  // The section holding [rva, rva + length), or null.
  const PeSection* SectionAt(uint64_t rva, uint64_t length) const;

  void Unload();

 private:
  bool Fail(const std::string& text);
  bool Relocate(uint32_t dirRva, uint32_t dirSize);

  std::string error_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint64_t preferredBase_ = 0;
  uint32_t entryRva_ = 0;
  uint16_t subsystem_ = 0;
  size_t relocations_ = 0;
  std::vector<PeSection> sections_;
};

// The whole of a file, or an empty vector with *error set.
std::vector<uint8_t> ReadFile(const std::string& path, std::string* error);

}  // namespace shipped
