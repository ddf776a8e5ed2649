// Placeholder until debug print lands.
#include "debug/debug_print.h"
extern "C" EFI_STATUS DebugPrintConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
extern "C" void DebugPrint(uint64_t, const char*, ...) {}
