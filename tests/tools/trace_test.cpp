// e2e/trace.py on small QEMU port-write traces written here: the writes
// joined back to their width, the named codes, the framed debug text, the
// fatal stop check, and a clear message (never a traceback) for a file that
// is no trace and for a bad command line. Each case's whole output is
// compared with tests/tools/expected/trace/<case>.txt.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/expected_output.h"
#include "tests/run_command.h"

namespace {

// One trace line as QEMU writes it for a write of `size` bytes.
std::string Write(uint16_t addr, uint64_t value, unsigned size) {
  char line[160];
  std::snprintf(line, sizeof line,
                "memory_region_ops_write cpu 0 mr 0x55d0c0ffee00 addr 0x%x value 0x%llx size %u name '%s'\n",
                addr, static_cast<unsigned long long>(value), size,
                addr >= 0x80 && addr <= 0x83 ? "ioport80" : "port");
  return line;
}

// A 32-bit OUT to port 0x80: QEMU splits it into four byte writes.
std::string Out32(uint32_t value) {
  std::string out;
  for (unsigned i = 0; i < 4; i++)
    out += Write(static_cast<uint16_t>(0x80 + i), (value >> (8 * i)) & 0xFF, 1);
  return out;
}

std::string Frame(const std::string& text) {
  std::string out = Out32(0x5F535452);  // start marker
  for (char c : text) out += Write(0x80, static_cast<uint8_t>(c), 1);
  return out + Out32(0x5F454E44);  // end marker
}

// The fatal stop of `code`: 0xDEAD on 0xE0, the code, then `cycles` display
// cycles, each of the low halves of V = 0xDEAD << 48 | code << 16 rotated
// left by 8, 16, ... 48 bits.
std::string Stop(uint32_t code, int cycles) {
  std::string out = Write(0xE0, 0xDEAD, 2) + Out32(code);
  for (int cycle = 0; cycle < cycles; cycle++) {
    uint64_t v = 0xDEADULL << 48 | static_cast<uint64_t>(code) << 16;
    for (int i = 0; i < 6; i++) {
      v = v << 8 | v >> 56;
      out += Out32(static_cast<uint32_t>(v));
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string arguments;  // $FILE: the trace written from `trace`; $DIR/: the scratch directory
  std::string trace;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string arguments = CaseArguments(c.arguments, dir, c.trace, "trace.log");
    const ToolRun run = RunTool(std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/e2e/trace.py",
                                "trace.py", arguments, {{dir.Path(""), "$DIR/"}});
    ExpectOutput(std::string(HSTI_SOURCE_DIR) + "/tests/tools/expected/trace/" + c.name + ".txt", run.text);
  }
}

const std::string kOther =
    "memory_region_ops_write cpu 0 mr 0x1 addr 0xcf8 value 0x80000000 size 4 name 'pci'\n";

TEST(TraceReader, WritesCodesAndText) {
  const std::string boot = kOther + Out32(0xB000A5C4) + Frame("Kex.SendC2PCMD\r\n") + Out32(0xB000A5E4) +
                           Write(0xE0, 0x5E1F, 2) + Out32(0x12345678);
  Check({
      {"ports", "ports $FILE", boot},
      {"codes", "codes $FILE", boot},
      {"text", "text $FILE", boot},
      {"codes_none", "codes $FILE", kOther},
  });
}

TEST(TraceReader, FatalStop) {
  const std::string stopped = kOther + Stop(0x90869, 3);
  Check({
      {"codes_stop", "codes $FILE", stopped},
      {"stop_found", "stop $FILE 0x90869", stopped},
      {"stop_other_code", "stop $FILE 0x90875", stopped},
      // One cycle is not enough to tell a held stop.
      {"stop_one_cycle", "stop $FILE 0x90869", kOther + Stop(0x90869, 1)},
  });
}

// An empty file or a console log is no trace: every command says so.
TEST(TraceReader, FilesThatAreNoTrace) {
  const std::string console = "Shell> load hsti.efi\r\nImage 'FS0:\\hsti.efi' loaded\r\n";
  Check({
      {"empty_codes", "codes $FILE", ""},
      {"empty_stop", "stop $FILE 0x90869", ""},
      {"console_ports", "ports $FILE", console},
      {"console_text", "text $FILE", console},
      {"missing_file", "codes $DIR/missing.log", ""},
  });
}

TEST(TraceReader, BadCommandLines) {
  Check({
      {"usage_none", "", ""},
      {"usage_unknown", "trace $FILE", kOther},
      {"usage_stop_code", "stop $FILE zz", kOther},
      {"usage_stop_wide", "stop $FILE 0x100000000", kOther},
      {"usage_stop_no_code", "stop $FILE", kOther},
      {"usage_codes_extra", "codes $FILE more", kOther},
      {"usage_watch_pid", "watch fifo out pid 100", ""},
      {"help", "--help", ""},
  });
  const CommandResult r =
      RunCommand(std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/e2e/trace.py --version", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("trace.py ", 0), 0u) << r.output;
}

}  // namespace
