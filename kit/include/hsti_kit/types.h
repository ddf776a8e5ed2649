/* The few UEFI types the kit's headers use, under names of the kit's own so
 * that they sit beside any UEFI header of the driver that includes them.
 * C11 or C++11; nothing but <stdint.h> and <stddef.h>. */
#ifndef HSTI_KIT_TYPES_H
#define HSTI_KIT_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "hsti_kit/version.h"

#ifdef __cplusplus
#define HSTI_KIT_EXTERN_C_BEGIN extern "C" {
#define HSTI_KIT_EXTERN_C_END }
#define HSTI_KIT_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define HSTI_KIT_EXTERN_C_BEGIN
#define HSTI_KIT_EXTERN_C_END
#define HSTI_KIT_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* The firmware calling convention: native on the firmware target, explicit
 * on a host build of the kit (the emulated firmware calls that way). */
#define HSTI_KIT_EFIAPI __attribute__((ms_abi))

/* An EFI status: 0 is success; an error has the top bit set. */
typedef uint64_t HstiKitStatus;
#define HSTI_KIT_SUCCESS ((HstiKitStatus)0)
#define HSTI_KIT_ERROR(code) ((HstiKitStatus)(0x8000000000000000ULL | (code)))
#define HSTI_KIT_IS_ERROR(status) (((status)&0x8000000000000000ULL) != 0)
#define HSTI_KIT_INVALID_PARAMETER HSTI_KIT_ERROR(2)
#define HSTI_KIT_UNSUPPORTED HSTI_KIT_ERROR(3)
#define HSTI_KIT_DEVICE_ERROR HSTI_KIT_ERROR(7)
#define HSTI_KIT_OUT_OF_RESOURCES HSTI_KIT_ERROR(9)
#define HSTI_KIT_NOT_FOUND HSTI_KIT_ERROR(14)
#define HSTI_KIT_ABORTED HSTI_KIT_ERROR(21)

/* The UEFI EFI_GUID layout. */
typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} HstiKitGuid;
HSTI_KIT_STATIC_ASSERT(sizeof(HstiKitGuid) == 16, "EFI_GUID is 16 bytes");

/* The UEFI LIST_ENTRY link. */
typedef struct HstiKitListEntry {
  struct HstiKitListEntry* ForwardLink;
  struct HstiKitListEntry* BackLink;
} HstiKitListEntry;
HSTI_KIT_STATIC_ASSERT(sizeof(HstiKitListEntry) == 16, "LIST_ENTRY is 16 bytes");

#endif /* HSTI_KIT_TYPES_H */
