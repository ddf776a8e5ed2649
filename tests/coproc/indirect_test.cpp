// The indirect register space: an index write, then the data access.
#include "coproc/coproc.h"
#include "emu/devices/pci.h"
#include "tests/coproc/indirect_access.h"
#include "tests/support/stop.h"

namespace {

using namespace coproc_test;

// The whole record is compared, so an additional access or a swapped order fails even when the
// value returned is right.
TEST(IndirectRegister, ReadSelectsThenReadsData) {
  emu::Platform platform;
  EmuPciSetIndirect(0x12345678, 0xCAFEF00D);
  EXPECT_EQ(IndirectRegisterRead(0x12345678), 0xCAFEF00Du);
  EXPECT_EQ(Record(), IndirectRead(0x12345678, 0xCAFEF00D));
}

TEST(IndirectRegister, WriteSelectsThenWritesData) {
  emu::Platform platform;
  IndirectRegisterWrite(0x00ABCDEC, 0x5A5AA5A5);
  EXPECT_EQ(Record(), IndirectWrite(0x00ABCDEC, 0x5A5AA5A5));
  EXPECT_EQ(EmuPciPeekIndirect(0x00ABCDEC), 0x5A5AA5A5u);
  // The index keeps the last register selected, which is why each access has to write it before
  // touching the data.
  EXPECT_EQ(EmuPciPeekIndex(), 0x00ABCDECu);
}

}  // namespace
