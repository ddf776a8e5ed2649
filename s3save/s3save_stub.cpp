// Placeholder until S3 save support lands.
#include "s3save/s3save.h"
extern "C" EFI_STATUS S3SaveConstructor(void) { return EFI_SUCCESS; }
extern "C" void S3SaveDestructor(void) {}
