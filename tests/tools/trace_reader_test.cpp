// e2e/trace.py against the host's port reader (emu/port80_reader.h) on
// recorded runs: the print-enabled driver runs on the emulated platform, its
// port writes are written out the way QEMU traces them in the OVMF boots,
// and what trace.py reads there (the debug text, the codes and marks, the
// fatal stop's display loop) is what the host reader read from the record.
// A change of the protocol on one side only fails here, in the host stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/port80_reader.h"
#include "entry/entry.h"
#include "harness/scenario.h"
#include "tests/run_command.h"

namespace {

// One write as QEMU's memory_region_ops_write trace shows it: an OUT to
// port 0x80 split into byte writes to 0x80.. on the region 'ioport80', one
// to 0xE0 whole, any other port under its own region name.
void TraceWrite(std::ostream& out, const Access& a) {
  const auto line = [&](uint64_t addr, uint64_t value, unsigned size, const char* name) {
    out << "memory_region_ops_write cpu 0 mr 0x55d0c0ffee00 addr 0x" << std::hex << addr << " value 0x"
        << value << std::dec << " size " << size << " name '" << name << "'\n";
  };
  if (a.address == 0x80) {
    for (unsigned i = 0; i < a.width; i++) line(0x80 + i, (a.value >> (8 * i)) & 0xFF, 1, "ioport80");
  } else {
    line(a.address, a.value, a.width, a.address == 0xE0 ? "port" : "serial");
  }
}

struct Recorded {
  std::string trace;  // the trace file
  emu::Port80Reading reading;
};

// Runs DriverEntryPoint under hsti-run's options `args` and writes the
// trace of its port writes to `path`.
Recorded Record(std::vector<const char*> args, const std::string& path) {
  args.insert(args.begin(), "hsti-run");
  hsti_tools::RunOptions options;
  EXPECT_TRUE(hsti_tools::ParseRunOptions(static_cast<int>(args.size()), const_cast<char**>(args.data()),
                                          options, stderr));
  emu::Platform platform;
  hsti_tools::ApplyScenario(options.scenario, platform);
  const hsti_tools::EntryRun run = hsti_tools::RunEntry(options.scenario, platform, [&] {
    return platform.firmware().StartImage(DriverEntryPoint, platform.imageHandle());
  });
  EXPECT_EQ(MachineLogDropped(), 0u) << "the record must hold the whole run";
  std::ofstream out(path);
  for (size_t i = run.logFrom; i < run.logTo; i++) {
    const Access& a = *MachineLogAt(i);
    if (a.kind == AccessKind::PortWrite) TraceWrite(out, a);
  }
  return {path, emu::ReadPort80(run.logFrom, run.logTo)};
}

CommandResult TracePy(const std::string& arguments) {
  return RunCommand(std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/e2e/trace.py " + arguments, false);
}

// A display loop of `values` values as trace.py tells it: the steps up to
// six, or the cycles to one decimal.
std::string DisplayText(uint64_t values, double cycles) {
  char text[64];
  if (values > 6) {
    std::snprintf(text, sizeof text, "display %.1f cycles", cycles);
  } else {
    std::snprintf(text, sizeof text, "display %u steps", static_cast<unsigned>(values));
  }
  return text;
}

// trace.py's `codes` lines as the host reader's events read: "E0 value"
// for a mark, "80 value" for a code or a stop code, then the display loop
// as DisplayText tells it (trace.py shows its first six steps and the
// number of cycles).
std::vector<std::string> CodesOfTrace(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream lines(output);
  uint64_t steps = 0;
  double cycles = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned value = 0;
    if (std::sscanf(line.c_str(), "port 0xe0: 0x%x", &value) == 1) {
      out.push_back("E0 " + std::to_string(value));
    } else if (line.find("display step") != std::string::npos) {
      steps++;
    } else if (std::sscanf(line.c_str(), "port 0x80: display cycle written %lf times", &cycles) == 1) {
      steps = 7;  // more than six: the cycles tell
    } else if (std::sscanf(line.c_str(), "port 0x80: 0x%x", &value) == 1) {
      out.push_back("80 " + std::to_string(value));
    }
  }
  if (steps != 0) out.push_back(DisplayText(steps, cycles));
  return out;
}

std::vector<std::string> CodesOfReader(const emu::Port80Reading& reading) {
  std::vector<std::string> out;
  for (const emu::PortEvent& e : reading.events) {
    if (e.kind == emu::PortEventKind::Mark) out.push_back("E0 " + std::to_string(e.value));
    if (e.kind == emu::PortEventKind::Code || e.kind == emu::PortEventKind::Stop)
      out.push_back("80 " + std::to_string(e.value));
    if (e.kind == emu::PortEventKind::Display) out.push_back(DisplayText(e.count, e.count / 6.0));
  }
  return out;
}

std::string TextOfReader(const emu::Port80Reading& reading) {
  std::string text;
  for (const std::string& m : reading.messages) text += m;
  std::string out;
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

struct Case {
  const char* name;
  std::vector<const char*> args;
  uint32_t heldStop;  // the code of the fatal stop the run ends held in; 0: none
};

TEST(TraceAgainstReader, RecordedRuns) {
  const Case cases[] = {
      {"published", {"--state", "5"}, 0},
      {"stop_released", {"--no-base", "--release-stops"}, 0},
      {"stop_held", {"--no-base", "--budget", "20000"}, 0x20310106},
      {"never_ready", {"--never-ready", "--budget", "20000"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Recorded r = Record(c.args, dir.Path("trace.log"));
    ASSERT_FALSE(r.reading.events.empty());

    const CommandResult text = TracePy("text " + r.trace);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.output, TextOfReader(r.reading));

    const CommandResult codes = TracePy("codes " + r.trace);
    EXPECT_EQ(codes.status, 0);
    EXPECT_EQ(CodesOfTrace(codes.output), CodesOfReader(r.reading)) << codes.output;

    if (c.heldStop != 0) {
      const CommandResult stop = TracePy("stop " + r.trace + " " + std::to_string(c.heldStop));
      EXPECT_EQ(stop.status, 0) << stop.output;
      const emu::PortEvent& last = r.reading.events.back();
      ASSERT_EQ(last.kind, emu::PortEventKind::Display);
      EXPECT_EQ(last.value, c.heldStop);
      EXPECT_NE(stop.output.find(", " + std::to_string(last.count / 6) + " display cycles of "),
                std::string::npos)
          << stop.output;
    }
  }
}

// The print-enabled run shows text, so the text comparison above compares
// something.
TEST(TraceAgainstReader, PublishedRunHasTextAndCodes) {
  ScratchDir dir;
  const Recorded r = Record({"--state", "5"}, dir.Path("trace.log"));
  EXPECT_NE(TextOfReader(r.reading).find("Kex."), std::string::npos);
  EXPECT_GE(CodesOfReader(r.reading).size(), 2u);
}

}  // namespace
