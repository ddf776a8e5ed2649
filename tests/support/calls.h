// The emulated firmware's call record as short texts, merged in order with
// the MSR accesses between the calls, for comparing whole sequences:
//
//   "LocateProtocol(Pcd, 0) -> ?"
//   "PcdGet64(296)"
//   "MsrRead msr 0xC0010058 value 0x..."       (emu::DescribeAccess)
//   "AllocatePool(6, 16) -> pool1"
//   "PcdSet64(296, pool1)"
//
// A call is its service, the GUIDs it named (by a test-side name, or in
// registry form), then its arguments, " = status" when that is not
// EFI_SUCCESS and " -> result" when the result is not 0 (for
// LocateHandleBuffer also " buffer handlesN"). A value is shown by its name
// when it has one, as a decimal number below 0x100000, and as "?" otherwise
// (an address nobody named). Names are given by the test or taken from the
// record: pool blocks pool1, pool2, ... , events event1, ... and handle
// arrays handles1, ... in the order the calls returned them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emu/firmware.h"

namespace support {

class CallTexts {
 public:
  // Only what happens after construction is shown.
  explicit CallTexts(emu::Firmware& fw);
  ~CallTexts();
  CallTexts(const CallTexts&) = delete;
  CallTexts& operator=(const CallTexts&) = delete;

  // Shows `value` (an address, a function) as `name` in the texts that follow.
  void Name(const void* value, const std::string& name);
  void Name(uint64_t value, const std::string& name);
  // Called with the text of each call as it starts, before the firmware acts
  // on it (the result is not known yet, so the text has none; names taken
  // from the record are those of the calls an earlier Take has seen).
  std::function<void(const std::string&)> before;
  // Whether MSR accesses are merged in.
  bool msrs = true;

  // The texts since the last Take (or since construction).
  std::vector<std::string> Take();

 private:
  std::string Value(uint64_t v) const;
  std::string Text(const emu::ServiceCall& call, bool withOutcome) const;
  void NameResults(const emu::ServiceCall& call);

  emu::Firmware& fw_;
  size_t callAt_;
  size_t accessAt_;
  std::map<uint64_t, std::string> names_;
  int pools_ = 0;
  int events_ = 0;
  int handleArrays_ = 0;
};

}  // namespace support
