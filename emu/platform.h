// The emulated platform for host tests: a fresh machine and a fresh firmware
// per test, with the test binary's own copy of the driver bound to them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/firmware.h"
#include "emu/machine.h"

namespace emu {

class Platform {
 public:
  // Resets the machine (with a large access record) and creates the
  // firmware. The driver copy linked into the test binary starts from its
  // module state as loaded (DriverStateReset) and is bound to it: its image
  // handle, system table and service tables are recorded, as
  // RunConstructors does, without running any constructor.
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Firmware& firmware() { return *firmware_; }
  EFI_HANDLE imageHandle() const { return imageHandle_; }

  // Runs fn under an access budget. Returns true when fn returned, false when
  // the budget ran out first (the machine was spinning: a fatal stop nobody
  // released, a device that never answers). Outside this call a default
  // budget of 50 million accesses ends a runaway test with a message.
  bool RunBudgeted(uint64_t accesses, const std::function<void()>& fn);

 private:
  std::vector<Access> log_;
  std::unique_ptr<Firmware> firmware_;
  EFI_HANDLE imageHandle_ = nullptr;
};

// Views of the machine's access record.
std::vector<Access> AccessLog();
std::vector<Access> AccessesOf(AccessKind kind);
std::vector<Access> PortWrites(uint16_t port);
std::vector<Access> MemAccessesIn(uint64_t base, uint64_t length);
std::string DescribeAccess(const Access& access);

}  // namespace emu
