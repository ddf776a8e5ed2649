// The link-map reader on a small map in lld-link's layout: the public
// symbols with their addresses relative to the image base, in the map's
// order, and nothing from the other lines.
#include "shipped/link_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string WriteMap(const std::string& text) {
  const std::string path = ::testing::TempDir() + "link_map_test.map";
  std::ofstream(path) << text;
  return path;
}

TEST(LinkMap, PublicsRelativeToTheBase) {
  const std::string path = WriteMap(
      " hsti\n\n Preferred load address is 0000000180000000\n\n"
      " Start         Length     Name                   Class\n"
      " 0001:00000000 000019eeH .text                   CODE\n\n"
      "  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
      " 0001:00000000       CpuIoWrite16               0000000180001000     processor_real.cpp.obj\n"
      " 0001:0000006d       CpuPause                   000000018000106d     processor_real.cpp.obj\n"
      " 0003:00000010       gBelow                     000000017fffffff     below.obj\n"
      " 0001:00000070       NotHex                     00000001800010zz     bad.obj\n"
      " 001:00000070        ShortSection               0000000180001070     bad.obj\n"
      " 0002:00000008       DriverEntryPoint           0000000180002008     entry.cpp.obj\n");
  std::vector<shipped::LinkMapSymbol> symbols;
  std::string error;
  ASSERT_TRUE(shipped::ReadLinkMap(path, 0x180000000, &symbols, &error)) << error;
  std::vector<std::string> seen;
  for (const shipped::LinkMapSymbol& s : symbols) {
    char row[96];
    std::snprintf(row, sizeof row, "%s=0x%llx", s.name.c_str(), static_cast<unsigned long long>(s.rva));
    seen.push_back(row);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"CpuIoWrite16=0x1000", "CpuPause=0x106d", "DriverEntryPoint=0x2008"}));
}

TEST(LinkMap, MissingFileIsAnError) {
  std::vector<shipped::LinkMapSymbol> symbols;
  std::string error;
  EXPECT_FALSE(shipped::ReadLinkMap(::testing::TempDir() + "no/such.map", 0, &symbols, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
