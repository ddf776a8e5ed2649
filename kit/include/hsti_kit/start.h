/* Start-up of the shared services (library hsti_kit_start): the driver's
 * entry point calls RunConstructors first, with the arguments the
 * dispatcher gave it. It records the image handle and the firmware's
 * tables, then runs, in this order, S3SaveConstructor (adopt or create the
 * S3 save record of token 296), the HOB list search, HeapListConstructor
 * (join or create the heap list) and DebugPrintConstructor. No constructor's
 * failure stops the others; the result is DebugPrintConstructor's (success).
 *
 * A driver whose entry point then fails must undo what start-up published
 * before the dispatcher unloads it: S3SaveDestructor (s3save.h) closes the
 * two events when this driver created them, HeapListDestructor (heap.h)
 * withdraws the heap list protocol when this driver installed it. */
#ifndef HSTI_KIT_START_H
#define HSTI_KIT_START_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(start)

HSTI_KIT_EXTERN_C_BEGIN

/* ImageHandle: EFI_HANDLE; SystemTable: EFI_SYSTEM_TABLE *. */
HstiKitStatus RunConstructors(void* ImageHandle, void* SystemTable);

/* The tables as RunConstructors recorded them (EFI_HANDLE,
 * EFI_SYSTEM_TABLE *, EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *), and the
 * HOB list it found, or null. */
extern void* mImageHandle;
extern void* mSystemTable;
extern void* mBootServices;
extern void* mRuntimeServices;
extern void* mHobList;

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_START_H */
