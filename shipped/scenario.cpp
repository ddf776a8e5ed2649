// The scenario list of the differential check.
#include "shipped/scenario.h"

#include <cstdio>

namespace shipped {

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all = {
      {"default", {}},
      {"state 0x1", {"--state", "0x1"}},
      {"state 0xFFFFFFFF", {"--state", "0xFFFFFFFF"}},
      {"status 1", {"--status", "1"}},
      {"status 0x80000000", {"--status", "0x80000000"}},
      {"recovery", {"--recovery"}},
      {"no base", {"--no-base"}},
      {"never ready", {"--never-ready"}},
      {"never finishes", {"--never-finishes"}},
      {"ready after 3", {"--ready-after", "3"}},
      {"application processor", {"--ap"}},
      {"fatal stop released", {"--no-base", "--release-stops"}},
      {"2 sockets, 4 dies", {"--sockets", "2", "--dies", "4"}},
      {"1 socket, 3 dies", {"--dies", "3"}},
      {"top of memory 3 GiB / none", {"--low-top", "0xC0000000", "--high-top", "0x0"}},
      {"heap HOBs", {"--heap-hob", "1", "--heap-hob", "0x2:64", "--heap-hob", "1:8"}},
      {"second image", {"--second-image"}},
      {"second image, other state", {"--second-state", "0x7"}},
      // A held stop whose display waits: P-state 2 (multiplier 6, divisor
      // 3), then P-state bits beyond 0..2 and a divisor of 0, each with a
      // counter that needs a few reads per step, so the wait pauses.
      {"fatal stop paced",
       {"--no-base", "--msr", "0xC0010063:2", "--msr", "0xC0010066:0x306", "--tsc-step", "250000000"}},
      {"fatal stop paced, divisor 0",
       {"--fail", "AllocatePool", "--msr", "0xC0010063:0xF9", "--msr", "0xC0010065:0x3", "--tsc-step",
        "0x20000000"}},
      // A debugger on the channel port: the sink arms the channel (MSR
      // bit, DR2, DR7, CR4.DE), or finds it armed, or is not there.
      {"debugger breakpoint set", {"--dr2", "0x99CC", "--cr4", "0x660"}},
      {"debugger channel armed",
       {"--dr2", "0x99CC", "--msr", "0xC001100A:1", "--dr7", "0x2000420", "--cr4", "0x8"}},
      {"debugger channel half armed", {"--dr2", "0x99CC", "--msr", "0xC001100A:1", "--dr7", "0x400"}},
      {"other breakpoint", {"--dr2", "0x1234"}},
      // A debugger's header in buffer 0xA019 (DR3 set): direct, buffered
      // with flushes, one level only, switched off; and one DR3 hides.
      {"debugger header, direct", {"--dr2", "0x99CC", "--dr3", "1", "--debugger-header", "direct"}},
      {"debugger header, buffered", {"--dr2", "0x99CC", "--dr3", "1", "--debugger-header", "buffered:64:60"}},
      {"debugger header, buffered, one level",
       {"--dr2", "0x99CC", "--dr3", "0x10", "--debugger-header", "buffered:16:0:0x80000000", "--state", "5"}},
      {"debugger header, disabled", {"--dr3", "1", "--debugger-header", "disabled:8:0:0x4000000000000"}},
      {"debugger header without DR3", {"--dr2", "0x99CC", "--debugger-header", "buffered:8"}},
      // Buffered edge cases: a count already past the capacity (flushed by
      // the first byte), a capacity of 0 (every byte flushes nothing and
      // lands in Data[0]), and a buffer 0xA019 shorter than the header.
      {"debugger header, count past capacity", {"--dr3", "1", "--debugger-header", "buffered:8:0xFFFF"}},
      {"debugger header, capacity 0", {"--dr3", "1", "--debugger-header", "buffered:0"}},
      {"debugger buffer too short", {"--dr3", "1", "--heap-hob", "0xA019:100"}},
      // The serial sinks' waits: a UART that is slow, and one that never
      // shows ready.
      {"slow UART", {"--uart", "3"}},
      {"UART never ready", {"--uart", "0"}},
  };
  all.push_back({"every backend function", {}, true});
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++) {
    const std::string name = emu::ServiceName(static_cast<emu::Service>(s));
    all.push_back({"fail " + name, {"--fail", name}});
    all.push_back({"fail " + name + ":1", {"--fail", name + ":1"}});
  }
  return all;
}

bool ParseScenario(const Scenario& scenario, hsti_tools::Scenario* out, std::string* error) {
  std::vector<std::string> words = {"hsti-run", "--budget", kDifferentialBudget};
  words.insert(words.end(), scenario.args.begin(), scenario.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  hsti_tools::RunOptions options;
  if (!hsti_tools::ParseRunOptions(static_cast<int>(argv.size()), argv.data(), options, stderr)) {
    *error = "hsti-run refuses the options of scenario " + scenario.name;
    return false;
  }
  *out = options.scenario;
  return true;
}

}  // namespace shipped
