// The one table of port 0x80 code names: every stop code the driver can
// show has a name there, and the tools, the QEMU trace reader and the
// integration guide all give the names of that table.
#include "tools/port_codes.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/run_command.h"

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every stop code written in the driver's sources: the 32-bit constants
// named kStop... and any literal handed straight to FatalStop or
// FatalStopTrue.
std::set<uint32_t> DriverStopCodes() {
  const std::regex constant(R"(\buint32_t\s+kStop\w*\s*=\s*(0[xX][0-9A-Fa-f]+))");
  const std::regex literal(R"(\bFatalStop(True)?\s*\(\s*(0[xX][0-9A-Fa-f]+))");
  std::set<uint32_t> codes;
  for (const char* dir :
       {"entry", "hsti", "coproc", "fabric", "heap", "s3save", "debug", "format", "hw", "base"}) {
    for (const auto& file :
         std::filesystem::recursive_directory_iterator(std::string(HSTI_SOURCE_DIR) + "/" + dir)) {
      const std::string ext = file.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      const std::string text = ReadText(file.path());
      for (auto m = std::sregex_iterator(text.begin(), text.end(), constant); m != std::sregex_iterator();
           ++m)
        codes.insert(static_cast<uint32_t>(std::stoul((*m)[1], nullptr, 16)));
      for (auto m = std::sregex_iterator(text.begin(), text.end(), literal); m != std::sregex_iterator(); ++m)
        codes.insert(static_cast<uint32_t>(std::stoul((*m)[2], nullptr, 16)));
    }
  }
  return codes;
}

// The stop codes every part of the driver documents.
const uint32_t kDocumentedStops[] = {
    0x10134,    0x10171,    0x10274,    0x10314, 0x20310106, 0x20300595, 0xDF030123, 0xDF030124,
    0xDF030125, 0xDF030126, 0xDF030127, 0x70177, 0x70180,    0x70268,    0x90869,    0x90875,
    0x90898,    0x90915,    0x90672,    0x90677, 0x90821,    0x90835,    0x90941,    0x90946,
};

TEST(PortCodes, EveryStopCodeOfTheDriverHasAName) {
  const std::set<uint32_t> codes = DriverStopCodes();
  // The scan finds what it is meant to find.
  for (uint32_t code : kDocumentedStops) EXPECT_EQ(codes.count(code), 1u) << std::hex << code;
  for (uint32_t code : codes) {
    const hsti_tools::PortCode* c = hsti_tools::FindPortCode(code);
    ASSERT_NE(c, nullptr) << "stop code 0x" << std::hex << code << " has no name in hw/port_codes.def";
    EXPECT_TRUE(c->stop) << std::hex << code;
  }
  size_t count = 0;
  hsti_tools::PortCodes(&count);
  EXPECT_EQ(count, 2 + codes.size()) << "the table names codes the driver does not have";
}

TEST(PortCodes, ToolsNameCodesFromTheTable) {
  const struct {
    const char* code;
    int status;
    const char* line;
  } cases[] = {
      {"0xB000A5C4", 0, "0xB000A5C4  co-processor: waiting to send\n"},
      {"0x90860", 0, "0x00090860  stop code: S3 save: PCD protocol not found\n"},
      {"0xDF030127", 0, "0xDF030127  stop code: fabric register read: offset not a multiple of 4\n"},
      {"1", 1, "0x00000001: not a code of this driver\n"},
  };
  for (const auto& c : cases) {
    const CommandResult r = RunCommand(std::string(HSTI_DECODE) + " --code " + c.code);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.output, c.line) << c.code;
  }
}

// The guide's stop table is the table's stop rows, row for row.
TEST(PortCodes, IntegrationGuideListsEveryStop) {
  const std::string guide = ReadText(std::string(HSTI_SOURCE_DIR) + "/docs/integration.md");
  const std::string rows = hsti_tools::PortCodeTable(true);
  EXPECT_NE(guide.find(rows), std::string::npos)
      << "docs/integration.md should hold this stop table (hsti-decode --codes prints it):\n"
      << rows;
  const std::string codes = RunCommand(std::string(HSTI_DECODE) + " --codes").output;
  EXPECT_NE(codes.find(rows), std::string::npos) << codes;
}

// The QEMU trace reader names a stop from the same table: a trace of the
// fatal stop 0x90860, as QEMU writes it (0x80 a byte at a time).
TEST(PortCodes, TraceReaderNamesStopsFromTheTable) {
  ScratchDir dir;
  const std::string trace = dir.Path("trace.log");
  {
    std::ofstream out(trace);
    out << "memory_region_ops_write cpu 0 mr 0x1 addr 0xe0 value 0xdead size 2\n";
    for (unsigned i = 0; i < 4; i++) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "memory_region_ops_write cpu 0 mr ioport80 addr 0x%x value 0x%x size 1\n", 0x80 + i,
                    (0x00090860u >> (8 * i)) & 0xFF);
      out << line;
    }
    out << "memory_region_ops_write cpu 0 mr 0x1 addr 0xe0 value 0x1 size 2\n";
  }
  const CommandResult r =
      RunCommand(std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/e2e/trace.py codes " + trace);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("port 0x80: 0x00090860 stop code: S3 save: PCD protocol not found\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
