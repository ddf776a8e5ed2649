/* Debug print (library hsti_kit_debug, or hsti_kit_debug_print with print
 * on): one message formatted into 512 bytes and handed to each supported
 * sink whose level filter shares a bit with the level. The build-time
 * settings the library was compiled with are listed in the kit's
 * libraries.txt; with the defaults nothing is printed. */
#ifndef HSTI_KIT_DEBUG_H
#define HSTI_KIT_DEBUG_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(debug)

/* The levels the services print with. A driver picks a level of its own,
 * one of the bits of PcdDebugPrintFilter (0x100401008A300408) to be seen. */
#define HSTI_KIT_DEBUG_LEVEL_S3SAVE 0x4000000000000ULL
#define HSTI_KIT_DEBUG_LEVEL_COPROC 0x80000000ULL
#define HSTI_KIT_DEBUG_LEVEL_FABRIC 0x400ULL

HSTI_KIT_EXTERN_C_BEGIN

/* The format directives of the kit's formatted text engine: %a 8-bit text,
 * %s 16-bit text, %d %u %x (l for 64 bits: %lx), %p, %c, %g a GUID, %r a
 * status; every argument takes one 8-byte slot; "\n" goes out as CR LF. */
void DebugPrint(uint64_t level, const char* format, ...);
HstiKitStatus DebugPrintConstructor(void* ImageHandle, void* SystemTable);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_DEBUG_H */
