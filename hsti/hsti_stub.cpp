// Placeholder until the security table lands.
#include "hsti/hsti.h"
extern "C" EFI_STATUS HstiDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
