// Image probe: a table of function pointers, which the image can only hold
// as absolute addresses, so the linked image needs base relocations.
#include <stdint.h>

namespace {
uint64_t Zero() { return 0; }
uint64_t One() { return 1; }
}  // namespace

extern "C" {

extern uint64_t (*const kProbeTable[])() = {Zero, One};

uint64_t DriverEntryPoint(void* image, void* system_table) {
  return kProbeTable[reinterpret_cast<uintptr_t>(image) & 1]();
}

}  // extern "C"
