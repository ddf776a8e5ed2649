// Image probe: a pointer table that nothing reaches. The linker drops it, so
// the image rightly has no base relocations and must still pass.
#include <stdint.h>

extern "C" {

uint64_t ProbeUnused() { return 7; }
extern uint64_t (*const kProbeUnusedTable[])() = {ProbeUnused};

uint64_t DriverEntryPoint(void* image, void* system_table) { return 0; }

}  // extern "C"
