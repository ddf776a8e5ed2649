// The scenarios the differential check runs: each is an hsti-run command
// line, parsed and set up by the harness (harness/scenario.h) as hsti-run's.
#pragma once

#include <string>
#include <vector>

#include "harness/scenario.h"

namespace shipped {

struct Scenario {
  std::string name;
  std::vector<std::string> args;  // hsti-run options
  // Instead of the entry: every backend function of the image, called
  // once (shipped/backend_probe.h).
  bool backend = false;
};

// Every scenario hsti-run offers: states, status, recovery, no base, never
// ready, never finishing, the application processor, topologies, heap HOBs,
// a second image and each injected service failure (every call, and the
// first call only).
std::vector<Scenario> AllScenarios();

// The scenario's hsti-run options, under a smaller budget than hsti-run's
// default (both builds get the same one); false with *error when hsti-run
// would refuse them.
bool ParseScenario(const Scenario& scenario, hsti_tools::Scenario* out, std::string* error);

inline constexpr const char* kDifferentialBudget = "200000";

}  // namespace shipped
