// hsti-run under its scenario options: the exit status, the port 0x80/0xE0
// record with its named codes, where a driver that never returned was
// waiting, and what the table and the heap list show afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
const char kVerifiedNone[] = "     4  05 00000101  05 00000101  00 00000000\n";
const char kVerified5[] = "     4  05 00000101  05 00000101  05 00000101\n";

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
      "  0x80  0x20310106  stop code: co-processor: no base address assigned\n"
      "  0x80  display cycle of 0x20310106, ";
  const size_t at = r.output.find(expected);
  ASSERT_NE(at, std::string::npos) << r.output;
  // One line for the whole loop, thousands of values long.
  const unsigned long values = std::stoul(r.output.substr(at + expected.size()));
  EXPECT_GT(values, 1000u);
  EXPECT_EQ(Count(r.output, "display cycle"), 1u);
  EXPECT_EQ(r.output.find("0xB000A5C4"), std::string::npos);
  EXPECT_NE(r.output.find(
                "stop code 0x20310106 (co-processor: no base address assigned), held in the fatal stop\n"),
            std::string::npos)
      << r.output;
}

// Scenarios that skip the command: nothing is verified, and neither
// progress code goes out.
TEST(HstiRun, ReleasedStopsAndRecoveryPublishWithoutVerifiedBits) {
  const RunResult released = RunTool("--no-base --release-stops --state 5");
  EXPECT_EQ(released.status, 0) << released.output;
  EXPECT_NE(released.output.find("0x80  0x20310106  stop code: co-processor: no base address assigned\n"),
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
  EXPECT_NE(r.output.find("0x80  0x00090875  stop code: S3 save start-up: no pool memory for the record\n"),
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
  EXPECT_NE(r.output.find("     4  05 00000101  05 00000101  01 00000001\n"), std::string::npos);
  EXPECT_GT(r.output.find(kVerified5), second) << r.output;
  // Both runs sent the command; still one table.
  EXPECT_EQ(Count(r.output, kSent), 2u);
  EXPECT_EQ(Count(r.output.substr(second), "TABLE "), 1u);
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

// P-state 2 with multiplier 6 and divisor 3: each display step waits for
// 2 x 500,000,000 counter ticks, a few reads at this step each, so the held
// stop writes far fewer display values within the same budget.
TEST(HstiRun, PStateRegistersPaceTheHeldStopsDisplay) {
  const auto values = [](const std::string& args) {
    const RunResult r = RunTool("--no-base --budget 30000 " + args);
    EXPECT_EQ(r.status, 3) << args << "\n" << r.output;
    const std::string cycle = "display cycle of 0x20310106, ";
    const size_t at = r.output.find(cycle);
    return at == std::string::npos ? 0ul : std::stoul(r.output.substr(at + cycle.size()));
  };
  const unsigned long plain = values("");
  const unsigned long paced = values("--msr 0xC0010063:2 --msr 0xC0010066:0x0306 --tsc-step 250000000");
  EXPECT_GT(plain, 2 * paced);
  EXPECT_GT(paced, 100u);
}

// The debugger's header arrives as heap buffer 0xA019: 513 fixed bytes and
// the data area.
TEST(HstiRun, DebuggerHeaderIsAHeapBuffer) {
  const RunResult r = RunTool("--debugger-header buffered:64:3 --dr3 1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  buffer 0x0000A019: 577 bytes, persistence 1, valid 1\n"), std::string::npos)
      << r.output;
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

// A bad value names the option and says what is wrong with it.
TEST(HstiRun, BadCommandLinesSayWhatWasWrong) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--sockets 3", "--sockets 3: out of range (1 to 2)"},
      {"--sockets 0", "--sockets 0: out of range (1 to 2)"},
      {"--dies 5", "--dies 5: out of range (1 to 4)"},
      {"--budget 0", "--budget 0: out of range"},
      {"--state 0x100000000", "--state 0x100000000: out of range (0 to 4294967295)"},
      {"--ready-after 99999999999999999999", "--ready-after 99999999999999999999: out of range"},
      // No octal: a leading zero is refused, not read as 8.
      {"--state 010", "--state 010: a leading zero"},
      {"--ready-after x", "--ready-after x: not a number"},
      {"--ready-after -1", "--ready-after -1: not a number"},
      {"--low-top 12abc", "--low-top 12abc: not a number"},
      {"--heap-hob", "--heap-hob needs H[:SIZE]"},
      {"--heap-hob 1:", "--heap-hob 1:: size : not a number"},
      {"--heap-hob 1:65537", "--heap-hob 1:65537: size 65537: out of range (0 to 65536)"},
      {"--fail FreePool:0", "--fail FreePool:0: call number 0: out of range"},
      {"--msr 0x10", "--msr 0x10: give MSR:VALUE"},
      {"--msr 0x100000000:1", "--msr 0x100000000:1: register 0x100000000: out of range (0 to 4294967295)"},
      {"--debugger-header fast", "--debugger-header fast: mode \"fast\": give direct, buffered or disabled"},
      {"--debugger-header direct:65024",
       "--debugger-header direct:65024: capacity 65024: out of range (0 to 65023)"},
      {"--debugger-header buffered:8:1:2:3",
       "--debugger-header buffered:8:1:2:3: more than MODE:CAPACITY:COUNT:FILTER"},
      {"--unknown", "unknown option --unknown"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string("hsti-run: ") + c.message), std::string::npos) << c.args << "\n"
                                                                                       << r.output;
  }
  // An unknown service: the names it knows.
  const RunResult r = RunTool("--fail NoSuchService");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("no boot service named \"NoSuchService\"; known: AllocatePool, FreePool, "),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("LocateProtocol"), std::string::npos) << r.output;
}

// Hex is as good as decimal, and both reach the scenario.
TEST(HstiRun, NumbersInHexAndDecimal) {
  for (const char* state : {"5", "0x5", "0X05"}) {
    const RunResult r = RunTool(std::string("--state ") + state);
    EXPECT_EQ(r.status, 0) << state;
    EXPECT_NE(r.output.find(kVerified5), std::string::npos) << state << "\n" << r.output;
  }
}

TEST(HstiRun, HelpNamesEveryScenarioOption) {
  for (const char* flag : {"--help", "-h"}) {
    const RunResult r = RunCommand(std::string(HSTI_RUN) + " " + flag, false);
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* option : {"--recovery",      "--no-base",      "--never-ready",     "--never-finishes",
                               "--ready-after N", "--ap",           "--release-stops",   "--sockets 1|2",
                               "--dies 1..4",     "--low-top ADDR", "--high-top ADDR",   "--heap-hob",
                               "--fail",          "--second-image", "--second-state",    "--table-out FILE",
                               "--msr MSR:VALUE", "--tsc-step N",   "--dr2 VALUE",       "--dr3 VALUE",
                               "--dr7 VALUE",     "--cr4 VALUE",    "--debugger-header", "--uart N"}) {
      EXPECT_NE(r.output.find(std::string("  ") + option + " "), std::string::npos) << flag << " " << option;
    }
  }
  // The fabric topology never reaches the entry, and the help says so.
  const std::string help = RunTool("--help").output;
  for (const char* option : {"--sockets", "--dies", "--low-top", "--high-top"}) {
    const size_t at = help.find(std::string("  ") + option + " ");
    ASSERT_NE(at, std::string::npos) << option;
    EXPECT_NE(help.substr(at, help.find('\n', at) - at).find("no effect on the entry path"),
              std::string::npos)
        << option;
  }
}

// A failure asked for that the entry never met is reported, with its own
// exit status: the scenario did not happen.
TEST(HstiRun, InjectedFailureThatNeverCameIsReported) {
  const RunResult late = RunTool("--fail AllocatePool:1000 --state 5");
  EXPECT_EQ(late.status, 4) << late.output;
  EXPECT_NE(late.output.find("--fail AllocatePool:1000: the failure never came: DriverEntryPoint made "),
            std::string::npos)
      << late.output;
  EXPECT_NE(late.output.find(kVerified5), std::string::npos);
  const RunResult never = RunTool("--fail UninstallMultipleProtocolInterfaces");
  EXPECT_EQ(never.status, 4) << never.output;
  EXPECT_NE(never.output.find("the failure never came: DriverEntryPoint made no call of it"),
            std::string::npos)
      << never.output;
  // One that came says nothing of the kind.
  const RunResult came = RunTool("--fail AllocatePool:1 --release-stops");
  EXPECT_EQ(came.output.find("never came"), std::string::npos) << came.output;
}

// The table written raw is the published one, and hsti-decode reads both it
// and the tool's own hex dump.
TEST(HstiRun, TableOutAndHexDumpReachTheDecoder) {
  ScratchDir dir;
  const std::string file = dir.Path("table.bin");
  const RunResult r = RunCommand(std::string(HSTI_RUN) + " --state 5 --table-out " + file);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("table written to " + file + " (798 bytes)"), std::string::npos) << r.output;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(t.size(), 798u);
  EXPECT_EQ(t[0], 3);    // Version
  EXPECT_EQ(t[4], 1);    // Role
  EXPECT_EQ(t[8], 'Q');  // ImplementationID
  EXPECT_EQ(t[520], 6);  // SecurityFeaturesSize
  const std::vector<uint8_t> features(t.begin() + 524, t.begin() + 542);
  EXPECT_EQ(features, (std::vector<uint8_t>{0x01, 0x05, 0x07, 0x03, 0x05, 0x01, 0, 0, 0, 0, 0x05, 0, 0, 0, 0,
                                            0, 0x05, 0}));

  const RunResult binary = RunCommand(std::string(HSTI_DECODE) + " --raw " + file);
  EXPECT_EQ(binary.status, 0) << binary.output;
  EXPECT_NE(binary.output.find("table:             798 bytes (raw file)"), std::string::npos) << binary.output;
  const std::string dump = dir.Path("run.log");
  ASSERT_EQ(RunCommand(std::string(HSTI_RUN) + " --state 5 > " + dump).status, 0);
  const RunResult hex = RunCommand(std::string(HSTI_DECODE) + " " + dump);
  EXPECT_EQ(hex.status, 0) << hex.output;
  EXPECT_NE(hex.output.find("table:             798 bytes (hex dump, table 0)"), std::string::npos) << hex.output;
  EXPECT_NE(hex.output.find("   4  05 00000101  05 00000101  05 00000101"), std::string::npos) << hex.output;
  // Both images' tables in one dump: the second printing continues the
  // numbering, so each index names one table.
  ASSERT_EQ(RunCommand(std::string(HSTI_RUN) + " --state 1 --second-state 4 > " + dump).status, 0);
  const RunResult second = RunCommand(std::string(HSTI_DECODE) + " --table 1 " + dump);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("   4  05 00000101  05 00000101  05 00000101"), std::string::npos)
      << second.output;
}

TEST(HstiRun, TableOutWithoutATableFails) {
  ScratchDir dir;
  const std::string file = dir.Path("table.bin");
  const RunResult r = RunTool("--fail AllocatePool --release-stops --table-out " + file);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("--table-out: no HSTI table published, " + file + " not written"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::ifstream(file).good());
}

// The access record running full is noise in a normal look at a run: said
// only when asked for.
TEST(HstiRun, FullAccessRecordOnlyWhenAsked) {
  const char* args = "--never-ready --budget 2000000";
  EXPECT_EQ(RunTool(args).output.find("access record is full"), std::string::npos);
  EXPECT_NE(RunTool(std::string(args) + " --verbose").output.find("(the access record is full: "),
            std::string::npos);
}

}  // namespace
