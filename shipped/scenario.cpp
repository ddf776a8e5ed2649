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
  };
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
