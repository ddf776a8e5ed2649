// One scenario run by one build of the driver, as a text report that the
// differential check compares between the builds: the entry's status, the
// machine's access record, the boot-service call counts, the pool left, the
// published tables, the heap list, and what the image's callbacks do when
// the firmware later signals them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shipped/scenario.h"
#include "shipped/trap.h"

namespace shipped {

enum class Build { Host, Shipped };

struct ShippedFiles {
  std::vector<uint8_t> image;
  std::string map;
  // The host build to compare with: "default" (the driver linked into this
  // program) or a loaded driver image variant such as "print", built with
  // the same settings as the production image under test.
  std::string hostVariant = "default";
  // How the shipped build's CPUID instructions are served.
  CpuidPath cpuid = CpuidPath::Auto;
};

// What a child run is for: the report to compare; the report and the
// entry's time and stack on a painted stack; or its instructions counted by
// single steps (slow: only for entries that return soon).
enum class Mode { Compare, Figures, Count };

// Figures of the first entry, for the performance report.
struct EntryFigures {
  uint64_t instructions = 0;     // in the driver's own code (Count)
  uint64_t allInstructions = 0;  // the firmware's and the harness's included
  double microseconds = 0;
  uint64_t stackBytes = 0;     // peak depth of the budgeted run of the entry
  uint64_t stackBaseline = 0;  // the same for an entry that returns at once
  uint64_t poolBlocks = 0;
  uint64_t poolBytes = 0;
  uint64_t accesses = 0;
  // The CPUID path the shipped build's run took (Auto for the host build).
  CpuidPath cpuidPath = CpuidPath::Auto;
};

// Runs the scenario in a child process (a fresh platform and driver state)
// and returns its report, or a line saying how the child ended.
std::string RunInChild(Build build, const Scenario& scenario, const ShippedFiles& files, Mode mode,
                       EntryFigures* out);

}  // namespace shipped
