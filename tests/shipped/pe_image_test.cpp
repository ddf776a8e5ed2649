// The harness's PE32+ loader on a small image and on damaged copies of it.
#include "shipped/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/shipped/pe_builder.h"

namespace {

using shipped::PeImage;
using shipped_test::MakePe;
using shipped_test::PeFile;

// The code uses no absolute address, so it runs at whatever base the loader picks.
const std::vector<uint8_t> kReturn42 = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret

TEST(PeImage, LoadsRelocatesAndRunsTheEntry) {
  PeImage image;
  ASSERT_TRUE(image.Load(MakePe(kReturn42).bytes)) << image.error();
  // If the image landed on its preferred base, the relocation delta would be zero and the pointer
  // check below would pass without any patching.
  EXPECT_NE(reinterpret_cast<uint64_t>(image.base()), shipped_test::kPreferredBase);
  EXPECT_EQ(image.subsystem(), 11);
  // The 12-byte block is an 8-byte header and two 2-byte entries: 0xA000 is type 10 (DIR64) at
  // offset 0, and 0x0000 is padding that must not be counted.
  EXPECT_EQ(image.relocationsApplied(), 1u);
  // The data pointer now points at the code where it was mapped.
  uint64_t pointer;
  std::memcpy(&pointer, image.base() + 0x2000, 8);
  // The file stores 0x180001000; adding the delta (actual base - 0x180000000) gives actual base +
  // 0x1000.
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(image.base()) + 0x1000);
  using Fn = int __attribute__((ms_abi)) ();
  EXPECT_EQ(reinterpret_cast<Fn*>(image.entry())(), 42);
  // The image size is 0x4000, so 0x3FFF is the last offset inside, although .reloc itself ends at
  // 0x3200.
  EXPECT_TRUE(image.Contains(reinterpret_cast<uint64_t>(image.base()) + 0x3FFF));
  EXPECT_FALSE(image.Contains(reinterpret_cast<uint64_t>(image.base()) + 0x4000));
}

struct Damage {
  const char* what;
  std::function<void(PeFile&)> change;
  const char* error;  // part of the expected error text
};

TEST(PeImage, RefusesDamagedImages) {
  // Each change must trip the check named by its text. For example, 0xA1FC on page 0x2000 is a
  // DIR64 at 0x21FC, whose 8 bytes end at 0x2204, past .data's end at 0x2200; a .text of 0x1200
  // bytes ends at 0x2200, inside .data.
  const Damage cases[] = {
      {"no MZ", [](PeFile& f) { f.bytes[0] = 'X'; }, "not an MZ file"},
      {"PE offset past the file", [](PeFile& f) { f.Put32(0x3C, 0x10000); }, "no PE signature"},
      {"another machine", [](PeFile& f) { f.Put16(PeFile::kPe + 4, 0x14C); }, "not x86-64"},
      {"PE32, not PE32+", [](PeFile& f) { f.Put16(PeFile::kOpt, 0x10B); }, "not PE32+"},
      {"section past the image's end", [](PeFile& f) { f.Put32(PeFile::Section(2) + 8, 0x1001); },
       "section .reloc (0x3000, 0x1001 bytes) outside"},
      {"section above the image", [](PeFile& f) { f.Put32(PeFile::Section(1) + 12, 0x8000); },
       "outside the image"},
      {"section over the headers", [](PeFile& f) { f.Put32(PeFile::Section(0) + 12, 0); },
       "outside the image"},
      {"sections overlapping", [](PeFile& f) { f.Put32(PeFile::Section(0) + 8, 0x1200); }, "overlaps"},
      {"section data past the file", [](PeFile& f) { f.Put32(PeFile::Section(1) + 20, 0x900); },
       "past the end"},
      {"entry point in data", [](PeFile& f) { f.Put32(PeFile::kEntry, 0x2000); },
       "entry point 0x2000 is not in code"},
      {"entry point outside the image", [](PeFile& f) { f.Put32(PeFile::kEntry, 0x7FFFFFF0); },
       "not in code"},
      {"relocation outside every section", [](PeFile& f) { f.Put32(PeFile::kRelocRaw, 0x5000); },
       "relocation at 0x5000 outside every section"},
      {"relocation crossing a section's end", [](PeFile& f) { f.Put16(PeFile::kRelocRaw + 8, 0xA1FC); },
       "relocation at 0x21FC outside"},
      {"unknown relocation type (HIGHLOW)", [](PeFile& f) { f.Put16(PeFile::kRelocRaw + 8, 0x3000); },
       "relocation type 3"},
      {"relocation block size zero", [](PeFile& f) { f.Put32(PeFile::kRelocRaw + 4, 0); }, "bad size"},
      {"relocation block longer than the directory", [](PeFile& f) { f.Put32(PeFile::kRelocRaw + 4, 0x100); },
       "bad size"},
      {"relocation patching its own directory", [](PeFile& f) { f.Put32(PeFile::kRelocRaw, 0x3000); },
       "patches the relocation directory"},
      {"huge image size", [](PeFile& f) { f.Put32(PeFile::kSizeOfImage, 0xFFFFF000); }, "out of range"},
  };
  for (const Damage& d : cases) {
    // Built anew for each case, so one case's damage never carries into the next.
    PeFile f = MakePe(kReturn42);
    d.change(f);
    PeImage image;
    EXPECT_FALSE(image.Load(f.bytes)) << d.what;
    // Matching the text shows that the intended check refused the image, not some other one.
    EXPECT_NE(image.error().find(d.error), std::string::npos) << d.what << ": " << image.error();
    EXPECT_EQ(image.base(), nullptr) << d.what;
  }
  // A file cut anywhere in its headers is refused, never read past.
  const std::vector<uint8_t> whole = MakePe(kReturn42).bytes;
  // Cuts run from an empty file to 1022 bytes; the odd step makes them fall at varying alignments
  // within fields.
  for (size_t n = 0; n < 0x400; n += 7) {
    PeImage image;
    // The copy holds exactly n bytes, so a read past the cut leaves the vector's data instead of
    // finding the rest of the image.
    EXPECT_FALSE(image.Load(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)))) << n;
  }
}

}  // namespace
