// The platform's indirect register space, reached through the host bridge's
// index/data pair (bus 0, device 0, function 0, offsets 0xB8 and 0xBC).
#include "coproc/coproc.h"
#include "hw/hw_access.h"

namespace {

constexpr uint64_t kIndexRegister = 0xF00000B8;
constexpr uint64_t kDataRegister = 0xF00000BC;

}  // namespace

extern "C" {

// The index write selects the register the following data access reaches;
// the two belong together and nothing else uses the pair in between.
uint32_t IndirectRegisterRead(uint32_t address) {
  MemWrite(kWidth32, kIndexRegister, &address);
  uint32_t value = 0;
  MemRead(kWidth32, kDataRegister, &value);
  return value;
}

void IndirectRegisterWrite(uint32_t address, uint32_t value) {
  MemWrite(kWidth32, kIndexRegister, &address);
  MemWrite(kWidth32, kDataRegister, &value);
}

}  // extern "C"
