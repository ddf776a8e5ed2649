// The security co-processor: indirect register access, the base address of
// its MMIO window, the recovery check and the mailbox.
#pragma once

#include "base/uefi.h"

struct Mbox;

extern "C" {

uint32_t IndirectRegisterRead(uint32_t address);
void IndirectRegisterWrite(uint32_t address, uint32_t value);
BOOLEAN GetKexMboxLocation(uint32_t* mailbox);
void KexBarInitEarlyV2(void);
BOOLEAN CheckKexRecoveryFlag(void);
BOOLEAN SendC2PCMD(Mbox* buffer, uint8_t command);
EFI_STATUS KexMboxBiosQueryHSTIState(uint32_t* HstiState);

}  // extern "C"
