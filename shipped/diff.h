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

namespace shipped {

enum class Build { Host, Shipped };

struct ShippedFiles {
  std::vector<uint8_t> image;
  std::string map;
};

// Figures of the first entry, for the performance report.
struct EntryFigures {
  double microseconds = 0;
  uint64_t stackBytes = 0;  // peak depth below the entry's caller
  uint64_t poolBlocks = 0;
  uint64_t poolBytes = 0;
  uint64_t accesses = 0;
};

// Runs the scenario in a child process (a fresh platform and driver state)
// and returns its report, or a line saying how the child ended. With
// `figures`, the entry runs on a painted stack of its own and is timed.
std::string RunInChild(Build build, const Scenario& scenario, const ShippedFiles& files, bool figures,
                       EntryFigures* out);

}  // namespace shipped
