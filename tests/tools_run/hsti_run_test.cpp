// hsti-run under its scenario options: the exit status, the port 0x80/0xE0
// record with its named codes, where a driver that never returned was
// waiting, and what the table and the heap list show afterwards. Each case's
// whole output, standard error and exit status are compared with
// tests/tools_run/expected/<case>.txt (host addresses written as 0xADDRESS),
// or, for a case of the same shape as another, with that case's expected
// text changed by <case>.differs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/standard.h"
#include "tests/expected_output.h"
#include "tests/run_command.h"

namespace {

struct Case {
  const char* name;
  std::string arguments;       // $DIR/ stands for the case's scratch directory
  const Case* base = nullptr;  // stored as what differs from this case, or whole
  const char* tool = HSTI_RUN;
  const char* toolName = "hsti-run";
};

// The host addresses of handles and pool blocks differ from run to run, and
// so does the command buffer's in the debug text (its low 32 bits).
const std::pair<std::string, std::string> kAddress = {"regex:0x[0-9a-f]{12}(?![0-9a-f])", "0xADDRESS"};
const std::pair<std::string, std::string> kBuffer = {"regex:Buffer:0x[0-9A-F]+", "Buffer:0xADDRESS"};

ToolRun RunCase(const Case& c, const ScratchDir& dir) {
  return RunTool(c.tool, c.toolName, CaseArguments(c.arguments, dir, ""),
                 {kAddress, kBuffer, {dir.Path(""), "$DIR/"}});
}

const std::string kExpected = std::string(HSTI_SOURCE_DIR) + "/tests/tools_run/expected";

std::string ExpectedFile(const char* name) { return kExpected + "/" + name + ".txt"; }

// Compares the output of `c`, run in `dir`, with its expected text; an
// update writes a case with a base as what differs from the base's output
// in `dir` now.
void Expect(const Case& c, const ScratchDir& dir) {
  const std::string text = RunCase(c, dir).text;
  if (c.base == nullptr) return ExpectOutput(ExpectedFile(c.name), text);
  ExpectOutputAgainst(kExpected, c.name, c.base->name, text, [&] { return RunCase(*c.base, dir).text; });
}

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ScratchDir dir;
    Expect(c, dir);
  }
}

// One whole expected file for each shape of output; the other cases of the
// shape store what differs from it. The run's report with its table, at
// state 5 (byte 4 verified):
const Case kReport{"state_5_no_hex", "--no-hex --state 5"};
// The same with the table's hex dump.
const Case kHexReport{"state_5", "--state 5", &kReport};
const Case kHelp{"help", "--help"};

TEST(HstiRun, DefaultRunShowsBothProgressCodesAndTheTable) {
  Check({
      kHexReport,
      kReport,
      {"state_5_hex_only", "--hex-only --state 5", &kHexReport},
  });
}

// A co-processor that never answers: the budget ends the run and the last
// progress code says which wait the driver was in.
TEST(HstiRun, BudgetEndTellsWhereTheDriverWaited) {
  Check({
      {"never_ready", "--no-hex --never-ready --budget 20000"},
      {"never_finishes", "--no-hex --never-finishes --budget 20000"},
      // Ready only after more reads than the budget allows, or in time.
      {"ready_after_too_late", "--no-hex --ready-after 100000 --budget 20000"},
      {"ready_after_in_time", "--no-hex --ready-after 1000 --state 5", &kReport},
  });
}

TEST(HstiRun, HeldFatalStopCollapsesItsDisplayCycle) {
  Check({{"held_stop", "--no-hex --no-base --budget 30000"}});
}

// Scenarios that skip the command: nothing is verified, and neither
// progress code goes out.
TEST(HstiRun, ReleasedStopsAndRecoveryPublishWithoutVerifiedBits) {
  Check({
      {"released_stop", "--no-hex --no-base --release-stops --state 5", &kReport},
      {"recovery", "--no-hex --recovery --state 5", &kReport},
  });
}

// Every pool allocation failing, the stops released: the S3 record's stop
// is named and the entry's error gives exit status 1; the tool's own reads
// after the entry are not failed.
TEST(HstiRun, EntryErrorExitsWithOne) {
  Check({{"entry_error", "--no-hex --fail AllocatePool --release-stops"}});
}

TEST(HstiRun, SecondImageOrsItsVerifiedBitsIntoTheFirstTable) {
  Check({{"second_image", "--no-hex --state 1 --second-state 4"}});
}

TEST(HstiRun, HeapHobsAndTheDebuggerHeaderAppearInTheHeapList) {
  Check({
      {"heap_hobs", "--no-hex --heap-hob 0x1234:8 --heap-hob 7", &kReport},
      // 513 fixed bytes and the data area.
      {"debugger_header", "--no-hex --debugger-header buffered:64:3 --dr3 1", &kReport},
  });
}

// P-state 2 with multiplier 6 and divisor 3: each display step waits for
// 2 x 500,000,000 counter ticks, a few reads at this step each, so the held
// stop writes far fewer display values within the same budget.
TEST(HstiRun, PStateRegistersPaceTheHeldStopsDisplay) {
  const auto values = [](const std::string& args) {
    const CommandResult r = RunCommand(std::string(HSTI_RUN) + " --no-hex --no-base --budget 30000 " + args);
    EXPECT_EQ(r.status, 3) << args << "\n" << r.output;
    const std::string cycle = "display cycle of 0x20310106, ";
    const size_t at = r.output.find(cycle);
    return at == std::string::npos ? 0ul : std::stoul(r.output.substr(at + cycle.size()));
  };
  const unsigned long plain = values("");
  const unsigned long paced = values("--msr 0xC0010063:2 --msr 0xC0010066:0x0306 --tsc-step 250000000");
  EXPECT_GT(plain, 2 * paced);
  EXPECT_GT(paced, 100u);
  Check({{"paced_stop",
          "--no-hex --no-base --budget 30000 --msr 0xC0010063:2 --msr 0xC0010066:0x0306 "
          "--tsc-step 250000000"}});
}

TEST(HstiRun, PrintToolShowsDebugTextAndKeepsFramesOutOfTheRecord) {
  Check({{"print_tool", "--no-hex --state 5", &kReport, HSTI_RUN_PRINT, "hsti-run-print"}});
}

// A bad value names the option and says what is wrong with it; an option
// given twice, or two that leave nothing to print, are refused.
TEST(HstiRun, BadCommandLinesSayWhatWasWrong) {
  Check({
      {"usage_sockets_3", "--sockets 3"},
      {"usage_sockets_0", "--sockets 0"},
      {"usage_dies_5", "--dies 5"},
      {"usage_budget_0", "--budget 0"},
      {"usage_state_range", "--state 0x100000000"},
      {"usage_ready_after_range", "--ready-after 99999999999999999999"},
      // No octal: a leading zero is refused, not read as 8.
      {"usage_state_leading_zero", "--state 010"},
      {"usage_ready_after_x", "--ready-after x"},
      {"usage_ready_after_negative", "--ready-after -1"},
      {"usage_low_top_digits", "--low-top 12abc"},
      {"usage_heap_hob_no_value", "--heap-hob"},
      {"usage_heap_hob_no_size", "--heap-hob 1:"},
      {"usage_heap_hob_size", "--heap-hob 1:65537"},
      {"usage_fail_call_0", "--fail FreePool:0"},
      {"usage_fail_unknown", "--fail NoSuchService"},
      {"usage_msr_no_value", "--msr 0x10"},
      {"usage_msr_range", "--msr 0x100000000:1"},
      {"usage_debugger_mode", "--debugger-header fast"},
      {"usage_debugger_capacity", "--debugger-header direct:65024"},
      {"usage_debugger_fields", "--debugger-header buffered:8:1:2:3"},
      {"usage_unknown", "--unknown"},
      {"usage_state_twice", "--state 1 --state 5"},
      {"usage_table_out_twice", "--table-out a --table-out b"},
      {"usage_no_hex_and_hex_only", "--no-hex --hex-only"},
  });
}

// Hex is as good as decimal, and both reach the scenario.
TEST(HstiRun, NumbersInHexAndDecimal) {
  ScratchDir dir;
  const std::string decimal = RunCase({"", "--no-hex --state 5"}, dir).text;
  const std::string body = decimal.substr(decimal.find('\n'));
  for (const char* state : {"0x5", "0X05"}) {
    const std::string text = RunCase({"", std::string("--no-hex --state ") + state}, dir).text;
    EXPECT_EQ(text.substr(text.find('\n')), body) << state;
  }
  ExpectOutput(ExpectedFile("state_5_no_hex"), decimal);
}

TEST(HstiRun, HelpAndVersion) {
  Check({kHelp, {"help_short", "-h", &kHelp}});
  const CommandResult r = RunCommand(std::string(HSTI_RUN) + " --version", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("hsti-run ", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
}

// A failure asked for that the entry never met is reported, with its own
// exit status: the scenario did not happen. One that came says nothing of
// the kind.
TEST(HstiRun, InjectedFailureThatNeverCameIsReported) {
  Check({
      {"fail_too_late", "--no-hex --fail AllocatePool:1000 --state 5", &kReport},
      {"fail_never_called", "--no-hex --fail UninstallMultipleProtocolInterfaces", &kReport},
      {"fail_came", "--no-hex --fail AllocatePool:1 --release-stops", &kReport},
  });
}

// The table written raw is the published one, and hsti-decode reads both it
// and the tool's own hex dump.
TEST(HstiRun, TableOutAndHexDumpReachTheDecoder) {
  ScratchDir dir;
  Expect({"table_out", "--no-hex --state 5 --table-out $DIR/table.bin", &kReport}, dir);
  std::ifstream in(dir.Path("table.bin"), std::ios::binary);
  const std::vector<uint8_t> t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // State word 5: verified byte 4 is 05.
  std::vector<uint8_t> expected(standard::kPlatformTableSize);
  standard::WritePlatformTable(expected.data(), 0x05);
  EXPECT_EQ(t, expected);

  ASSERT_EQ(RunCommand(std::string(HSTI_RUN) + " --state 5 > " + dir.Path("run.log")).status, 0);
  // Both images' tables in one dump: the second printing continues the
  // numbering, so each index names one table.
  ASSERT_EQ(RunCommand(std::string(HSTI_RUN) + " --state 1 --second-state 4 > " + dir.Path("two.log")).status,
            0);
  const Case raw{"decode_table_out", "--raw $DIR/table.bin", nullptr, HSTI_DECODE, "hsti-decode"};
  Expect(raw, dir);
  Expect({"decode_run_log", "$DIR/run.log", &raw, HSTI_DECODE, "hsti-decode"}, dir);
  Expect({"decode_second_image", "--table 1 $DIR/two.log", &raw, HSTI_DECODE, "hsti-decode"}, dir);
}

// Without a table, or where the table cannot go, --table-out fails on
// standard error.
TEST(HstiRun, TableOutWithoutATableFails) {
  ScratchDir dir;
  ExpectOutput(
      ExpectedFile("table_out_none"),
      RunCase({"", "--no-hex --fail AllocatePool --release-stops --table-out $DIR/table.bin"}, dir).text);
  EXPECT_FALSE(std::ifstream(dir.Path("table.bin")).good());
  // A path that cannot be written: said on standard error, exit status 1.
  Expect({"table_out_unwritable", "--no-hex --state 5 --table-out $DIR/no-such-folder/table.bin", &kReport},
         dir);
}

// The access record running full is noise in a normal look at a run: said
// only when asked for.
TEST(HstiRun, FullAccessRecordOnlyWhenAsked) {
  Check({
      {"record_full_quiet", "--no-hex --never-ready --budget 2000000"},
      {"record_full_verbose", "--no-hex --never-ready --budget 2000000 --verbose"},
  });
}

// hsti-shipped's command line (no image runs): a usage error is one line
// on standard error with exit status 2; the usage names the tool, not the
// path it was started by.
TEST(HstiShipped, CommandLine) {
  const auto shipped = [](const char* name, const char* arguments) {
    return Case{name, arguments, nullptr, HSTI_SHIPPED, "hsti-shipped"};
  };
  Check({
      shipped("shipped_help", "--help"),
      shipped("shipped_usage_no_image", ""),
      shipped("shipped_usage_option_first", "--show $DIR/hsti.efi"),
      shipped("shipped_usage_cpuid", "$DIR/hsti.efi --cpuid slow"),
      shipped("shipped_usage_map_no_value", "$DIR/hsti.efi --map"),
      shipped("shipped_usage_unknown", "$DIR/hsti.efi --fast"),
      shipped("shipped_usage_two_images", "$DIR/hsti.efi $DIR/other.efi"),
  });
}

}  // namespace
