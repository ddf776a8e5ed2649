// Placeholder until the co-processor mailbox lands: the query fails and
// leaves the state word untouched, so no verified bit is ever faked.
#include "coproc/coproc.h"
extern "C" EFI_STATUS KexMboxBiosQueryHSTIState(uint32_t*) { return EFI_DEVICE_ERROR; }
