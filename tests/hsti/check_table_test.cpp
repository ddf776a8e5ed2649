// The validation rule every table passes before it is published or taken
// over: one case table, each case checked at an even and an odd address.
#include <gtest/gtest.h>

#include "emu/platform.h"
#include "tests/hsti/hsti_test_util.h"

namespace {

using hsti_test::Bytes;
using hsti_test::MakeTable;
using hsti_test::PutU32;

struct CheckCase {
  const char* name;
  Bytes table;
  bool valid;
};

// n = 0: the error string area is everything behind the 524-byte fixed part.
Bytes Bare(size_t size) {
  Bytes b = MakeTable(1, u"X", 0, 0);
  b.resize(size, 0);
  return b;
}

Bytes With(Bytes b, size_t offset, uint32_t v) {
  PutU32(b, offset, v);
  return b;
}

Bytes FillChars(Bytes b, size_t offset, size_t chars) {
  for (size_t i = 0; i < chars; i++) {
    b.at(offset + 2 * i) = 'a';
    b.at(offset + 2 * i + 1) = 0x01;
  }
  return b;
}

std::vector<CheckCase> Cases() {
  const Bytes full = MakeTable(1, u"Id");  // n = 6, 798 bytes
  Bytes lastCharZero = FillChars(full, 542, 127);
  return {
      {"size 523", Bare(523), false},
      {"size 524, empty error string area", Bare(524), false},
      {"size 526, one zero character", Bare(526), true},
      {"size 526, one non-zero character", FillChars(Bare(526), 524, 1), false},
      {"odd error string area", Bare(527), false},
      {"n 5, size 541, zero character at odd offset 539", MakeTable(1, u"Id", 5, 2), true},
      {"n 5, size 541, non-zero character at 539", FillChars(MakeTable(1, u"Id", 5, 2), 539, 1), false},
      {"version 2", With(full, 0, 2), false},
      {"version 4", With(full, 0, 4), false},
      {"role 0", With(full, 4, 0), false},
      {"role 1", With(full, 4, 1), true},
      {"role 4", With(full, 4, 4), true},
      {"role 5", With(full, 4, 5), false},
      {"ID of 255 characters and a zero", FillChars(full, 8, 255), true},
      {"ID of 256 characters", FillChars(full, 8, 256), false},
      // The field behind the ID starts with a zero unit: the ID's search must
      // end at its 256th character, not read on into the size.
      {"ID of 256 characters, n 0x10000", FillChars(MakeTable(1, u"X", 0x10000, 2), 8, 256), false},
      {"(size - 524) / 3 one below n: size 541, n 6", Bytes(full.begin(), full.begin() + 541), false},
      // Without the test the area's length would wrap to an even, huge count.
      {"(size - 524) / 3 one below n: size 540, n 6", Bytes(full.begin(), full.begin() + 540), false},
      {"(size - 524) / 3 equal to n, empty area: size 542", MakeTable(1, u"Id", 6, 0), false},
      {"(size - 524) / 3 equal to n, two-byte area", MakeTable(1, u"Id", 6, 2), true},
      {"(size - 524) / 3 equal to n, one-byte area", MakeTable(1, u"Id", 6, 1), false},
      {"n that would overflow 3n", With(full, 520, 0xFFFFFFFF), false},
      {"798 bytes, first of 128 characters zero", full, true},
      {"798 bytes, only the last of 128 characters zero", lastCharZero, true},
      {"798 bytes, 128 non-zero characters", FillChars(full, 542, 128), false},
  };
}

TEST(HstiCheckTable, CaseTable) {
  emu::Platform platform;
  for (const CheckCase& c : Cases()) {
    for (size_t shift : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (shift ? " (odd address)" : ""));
      // Exactly the table's bytes behind the start, so a read past the end
      // is caught by the sanitizer build.
      Bytes storage(shift + c.table.size());
      std::copy(c.table.begin(), c.table.end(), storage.begin() + shift);
      EXPECT_EQ(HstiCheckTable(storage.data() + shift, c.table.size()), c.valid ? TRUE : FALSE);
    }
  }
}

TEST(HstiCheckTable, NullTable) {
  emu::Platform platform;
  EXPECT_EQ(HstiCheckTable(nullptr, 798), FALSE);
}

}  // namespace
