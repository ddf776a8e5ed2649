// The two outcomes of a fatal stop: held (no debugger answers, the machine
// shows the code and never goes on) and released (a debugger answers, the
// code was shown and the caller goes on).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "emu/platform.h"

namespace support {

// Enough accesses for every path of the driver that ends in a stop; a held
// stop spins past it.
inline constexpr uint64_t kStopBudget = 200000;

// Runs fn with no debugger attached. Succeeds when fn did not return within
// `budget` accesses and the stops announced meanwhile are `code` alone.
::testing::AssertionResult HeldAt(emu::Platform& platform, uint32_t code, const std::function<void()>& fn,
                                  uint64_t budget = kStopBudget);

// Attaches a debugger that releases every stop (it stays attached) and runs
// fn. Succeeds when fn returned within `budget` accesses and the stops
// announced meanwhile are `code` alone, once.
::testing::AssertionResult ReleasedAt(emu::Platform& platform, uint32_t code, const std::function<void()>& fn,
                                      uint64_t budget = kStopBudget);

// Attaches a debugger that releases every stop, for the tests that look at
// the stops themselves.
void AttachReleasingDebugger();

}  // namespace support
