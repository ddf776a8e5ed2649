// S3 save support: the shared private record, its two events and the hand
// over of the S3 save table to SMM.
#pragma once

#include "base/uefi.h"

extern "C" {

EFI_STATUS S3SaveConstructor(void);
void S3SaveDestructor(void);
void EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, void* Context);
void EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, void* Context);

}  // extern "C"
