// hsti-run under its scenario options: the exit status, the port 0x80/0xE0
// record with its named codes, where a driver that never returned was
// waiting, and what the table and the heap list show afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/run_command.h"

namespace {

using RunResult = CommandResult;

RunResult RunTool(const std::string& args, const char* tool = HSTI_RUN) {
  return RunCommand(std::string(tool) + " --no-hex " + args);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const char kWaitToSend[] = "0x80  0xB000A5C4  co-processor: waiting to send\n";
const char kSent[] = "0x80  0xB000A5E4  co-processor: command sent, waiting for completion\n";
// Verified byte 4 of the decoded table (required and implemented 0x05).
const char kVerifiedNone[] = "     4  00000101  00000101     00000000\n";
const char kVerified5[] = "     4  00000101  00000101     00000101\n";

TEST(HstiRun, DefaultRunShowsBothProgressCodesInOrder) {
  const RunResult r = RunTool("--state 5");
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t send = r.output.find(kWaitToSend);
  ASSERT_NE(send, std::string::npos) << r.output;
  EXPECT_LT(send, r.output.find(kSent));
  EXPECT_EQ(Count(r.output, "0x80  0x"), 2u) << r.output;
  EXPECT_EQ(r.output.find("  0xE0  "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("DriverEntryPoint returned EFI_SUCCESS"), std::string::npos);
  EXPECT_NE(r.output.find(kVerified5), std::string::npos) << r.output;
}

// A co-processor that never answers: the budget ends the run and the last
// progress code says which wait the driver was in.
TEST(HstiRun, BudgetEndTellsWhereTheDriverWaited) {
  const struct {
    const char* args;
    const char* last;
  } cases[] = {
      {"--never-ready", "last code on port 0x80: 0xB000A5C4 (co-processor: waiting to send)\n"},
      {"--never-finishes",
       "last code on port 0x80: 0xB000A5E4 (co-processor: command sent, waiting for completion)\n"},
      // Ready only after more reads than the budget allows.
      {"--ready-after 100000", "last code on port 0x80: 0xB000A5C4 (co-processor: waiting to send)\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool(std::string(c.args) + " --budget 20000");
    EXPECT_EQ(r.status, 3) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find("DriverEntryPoint did not return within 20000 machine accesses\n"),
              std::string::npos)
        << c.args;
    EXPECT_NE(r.output.find(c.last), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("HSTI table"), std::string::npos) << c.args;
  }
  // A co-processor that becomes ready in time: the run completes.
  const RunResult ready = RunTool("--ready-after 1000 --state 5");
  EXPECT_EQ(ready.status, 0) << ready.output;
  EXPECT_NE(ready.output.find(kVerified5), std::string::npos);
}

TEST(HstiRun, HeldFatalStopCollapsesItsDisplayCycle) {
  const RunResult r = RunTool("--no-base --budget 30000");
  EXPECT_EQ(r.status, 3) << r.output;
  const std::string expected =
      "  0xE0  0xDEAD      fatal stop\n"
      "  0x80  0x20310106  stop code: no base address assigned to the co-processor\n"
      "  0x80  display cycle of 0x20310106, ";
  const size_t at = r.output.find(expected);
  ASSERT_NE(at, std::string::npos) << r.output;
  // One line for the whole loop, thousands of values long.
  const unsigned long values = std::stoul(r.output.substr(at + expected.size()));
  EXPECT_GT(values, 1000u);
  EXPECT_EQ(Count(r.output, "display cycle"), 1u);
  EXPECT_EQ(r.output.find("0xB000A5C4"), std::string::npos);
  EXPECT_NE(r.output.find("stop code 0x20310106 (no base address assigned to the co-processor), held in the "
                          "fatal stop\n"),
            std::string::npos)
      << r.output;
}

// Scenarios that skip the command: nothing is verified, and neither
// progress code goes out.
TEST(HstiRun, ReleasedStopsAndRecoveryPublishWithoutVerifiedBits) {
  const RunResult released = RunTool("--no-base --release-stops --state 5");
  EXPECT_EQ(released.status, 0) << released.output;
  EXPECT_NE(
      released.output.find("0x80  0x20310106  stop code: no base address assigned to the co-processor\n"),
      std::string::npos)
      << released.output;
  EXPECT_EQ(released.output.find("display cycle"), std::string::npos);
  EXPECT_NE(released.output.find(kVerifiedNone), std::string::npos) << released.output;

  const RunResult recovery = RunTool("--recovery --state 5");
  EXPECT_EQ(recovery.status, 0) << recovery.output;
  EXPECT_NE(recovery.output.find("port record (32-bit writes to 0x80, 16-bit writes to 0xE0):\n  (none)\n"),
            std::string::npos)
      << recovery.output;
  EXPECT_NE(recovery.output.find(kVerifiedNone), std::string::npos);
}

// Every pool allocation failing, the stops released: the S3 record's stop
// is named and the entry's error gives exit status 1.
TEST(HstiRun, EntryErrorExitsWithOne) {
  const RunResult r = RunTool("--fail AllocatePool --release-stops");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("0x80  0x00090875  stop code: S3 save record allocation failed\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("DriverEntryPoint returned EFI_OUT_OF_RESOURCES"), std::string::npos);
  // The tool's own reads after the entry are not failed.
  EXPECT_NE(r.output.find("no HSTI table published"), std::string::npos);
}

TEST(HstiRun, SecondImageOrsItsVerifiedBitsIntoTheFirstTable) {
  const RunResult r = RunTool("--state 1 --second-state 4");
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t second = r.output.find("the second image's DriverEntryPoint returned EFI_ALREADY_STARTED");
  ASSERT_NE(second, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("     4  00000101  00000101     00000001\n"), std::string::npos);
  EXPECT_GT(r.output.find(kVerified5), second) << r.output;
  // Both runs sent the command; still one table.
  EXPECT_EQ(Count(r.output, kSent), 2u);
  EXPECT_EQ(Count(r.output.substr(second), "HSTI table on handle"), 1u);
}

TEST(HstiRun, HeapHobsAppearInTheHeapList) {
  const RunResult r = RunTool("--heap-hob 0x1234:8 --heap-hob 7");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  buffer 0x00001234: 8 bytes, persistence 1, valid 1\n"
                          "  buffer 0x00000007: 16 bytes, persistence 1, valid 1\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(RunTool("").output.find("heap list on handle"), std::string::npos);
}

TEST(HstiRun, PrintToolShowsDebugTextAndKeepsFramesOutOfTheRecord) {
  const RunResult r = RunTool("--state 5", HSTI_RUN_PRINT);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("debug text:\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Kex.SendC2PCMD [0x14]"), std::string::npos);
  EXPECT_NE(r.output.find("Mbox.Hdr.Sts:0x0 HSTIState:0x5\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
  EXPECT_EQ(Count(r.output, "0x80  0x"), 2u) << r.output;
  EXPECT_NE(r.output.find("debug text frames on 0x80 left out"), std::string::npos);
  EXPECT_EQ(RunTool("--state 5").output.find("debug text"), std::string::npos);
}

TEST(HstiRun, BadCommandLinesExitWithTwo) {
  const char* cases[] = {
      "--sockets 3",        "--sockets 0",          "--dies 0",          "--dies 5",        "--ready-after x",
      "--ready-after -1",   "--state 0x100000000",  "--budget 0",        "--heap-hob",      "--heap-hob 1:",
      "--heap-hob 1:65537", "--fail NoSuchService", "--fail FreePool:0", "--low-top 12abc", "--unknown",
  };
  for (const char* args : cases) {
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    EXPECT_NE(r.output.find("usage: "), std::string::npos) << args;
  }
}

TEST(HstiRun, HelpNamesEveryScenarioOption) {
  const RunResult r = RunTool("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* option :
       {"--recovery", "--no-base", "--never-ready", "--never-finishes", "--ready-after N", "--ap",
        "--release-stops", "--sockets 1|2", "--dies 1..4", "--low-top ADDR", "--high-top ADDR", "--heap-hob",
        "--fail", "--second-image", "--second-state"}) {
    EXPECT_NE(r.output.find(std::string("  ") + option + " "), std::string::npos) << option;
  }
}

}  // namespace
