#include "tests/support/stop.h"

#include <sstream>
#include <vector>

#include "tests/support/access.h"

namespace support {

namespace {

std::string Codes(const std::vector<uint32_t>& codes) {
  std::ostringstream os;
  os << "{";
  for (size_t i = 0; i < codes.size(); i++)
    os << (i == 0 ? "0x" : ", 0x") << std::hex << std::uppercase << codes[i];
  os << "}";
  return os.str();
}

::testing::AssertionResult Outcome(bool returned, bool mustReturn, uint32_t code, size_t from) {
  const std::vector<uint32_t> stops = StopsShown(from);
  if (returned != mustReturn)
    return ::testing::AssertionFailure()
           << (returned ? "returned" : "did not return") << "; stops shown " << Codes(stops);
  if (stops != std::vector<uint32_t>{code})
    return ::testing::AssertionFailure() << "stops shown " << Codes(stops) << ", expected " << Codes({code});
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult HeldAt(emu::Platform& platform, uint32_t code, const std::function<void()>& fn,
                                  uint64_t budget) {
  const size_t from = MachineLogCount();
  MachineSetDebuggerAnswer(0);
  return Outcome(platform.RunBudgeted(budget, fn), false, code, from);
}

::testing::AssertionResult ReleasedAt(emu::Platform& platform, uint32_t code, const std::function<void()>& fn,
                                      uint64_t budget) {
  const size_t from = MachineLogCount();
  AttachReleasingDebugger();
  return Outcome(platform.RunBudgeted(budget, fn), true, code, from);
}

void AttachReleasingDebugger() { MachineSetDebuggerAnswer(1); }

}  // namespace support
