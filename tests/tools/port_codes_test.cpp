// The one table of port 0x80 codes (hw/port_codes.def): it holds every code
// the driver documents, and the tools, the QEMU trace reader and the
// integration guide all give the names of that table.
#include "text/port_codes.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "tests/run_command.h"

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every code the driver documents, progress (false) and stop (true).
const std::set<std::pair<uint32_t, bool>> kDocumentedCodes = {
    {0xB000A5C4, false},
    {0xB000A5E4, false},
    {0x10134, true},
    {0x10171, true},
    {0x10274, true},
    {0x10314, true},
    {0x70177, true},
    {0x70180, true},
    {0x70268, true},
    {0x90860, true},
    {0x90869, true},
    {0x90875, true},
    {0x90898, true},
    {0x90915, true},
    {0x90672, true},
    {0x90677, true},
    {0x90821, true},
    {0x90835, true},
    {0x90941, true},
    {0x90946, true},
    {0x20310106, true},
    {0x20300595, true},
    {0xDF030123, true},
    {0xDF030124, true},
    {0xDF030125, true},
    {0xDF030126, true},
    {0xDF030127, true},
    // The kit's platform driver (platform_driver/): its progress and stop codes.
    {0xB0420001, false},
    {0xB0420002, false},
    {0x420112, true},
};

// The table the driver's constants expand from holds exactly these codes,
// each once and of its kind.
TEST(PortCodes, TableHoldsEveryDocumentedCodeOnce) {
  size_t count = 0;
  const hsti_tools::PortCode* codes = hsti_tools::PortCodes(&count);
  std::set<std::pair<uint32_t, bool>> table;
  for (size_t i = 0; i < count; i++) table.insert({codes[i].code, codes[i].stop});
  EXPECT_EQ(table, kDocumentedCodes);
  EXPECT_EQ(count, table.size()) << "a code has two rows";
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

// The trace reader reads the same table as the tools: every code of it,
// written as QEMU traces a 32-bit OUT to port 0x80, gets the tools' name.
TEST(PortCodes, TraceReaderNamesEveryCodeOfTheTable) {
  ScratchDir dir;
  const std::string trace = dir.Path("trace.log");
  std::string expected;
  {
    std::ofstream out(trace);
    size_t count = 0;
    const hsti_tools::PortCode* codes = hsti_tools::PortCodes(&count);
    for (size_t i = 0; i < count; i++) {
      const uint32_t code = codes[i].code;
      for (unsigned b = 0; b < 4; b++) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "memory_region_ops_write cpu 0 mr ioport80 addr 0x%x value 0x%x size 1\n", 0x80 + b,
                      (code >> (8 * b)) & 0xFF);
        out << line;
      }
      char head[32];
      std::snprintf(head, sizeof head, "port 0x80: 0x%08" PRIx32 " ", code);
      expected +=
          head +
          (codes[i].stop ? "stop code: " + hsti_tools::StopName(code) : hsti_tools::ProgressName(code)) +
          "\n";
    }
    // A last write ends the joining of the bytes before it.
    out << "memory_region_ops_write cpu 0 mr 0x1 addr 0xe0 value 0x1 size 2\n";
  }
  expected += "port 0xe0: 0x0001\n";
  const CommandResult r =
      RunCommand(std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/e2e/trace.py codes " + trace);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, expected);
}

}  // namespace
