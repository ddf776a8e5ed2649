/* A platform driver that carries the shared services from the kit: it joins
 * the heap buffer list and the S3 save record that the first driver of the
 * boot left (or creates them when it is the first), and takes an MMIO window
 * from the fabric MMIO table in heap buffer 0xA03D (found there, or created
 * by this first call of the boot). Its progress and stop
 * codes are rows of the one table of port codes; it prints at a level of its
 * own. Plain C: the kit's headers need nothing else. */
#include "hsti_kit/debug.h"
#include "hsti_kit/fabric.h"
#include "hsti_kit/heap.h"
#include "hsti_kit/hw.h"
#include "hsti_kit/port_codes.h"
#include "hsti_kit/s3save.h"
#include "hsti_kit/start.h"

/* The level of this driver's messages: bit 21 of PcdDebugPrintFilter. */
#define PLATFORM_DRIVER_LEVEL 0x200000ULL
/* The window it asks for: 2 MB above 4 GB, behind socket 0 die 0. Not below
 * 4 GB: the co-processor's window there is assigned by earlier firmware and
 * is not in the table, whose fixed region it lies in. */
#define PLATFORM_DRIVER_WINDOW 0x200000ULL

static void Progress(uint32_t code) { PortWrite(HSTI_KIT_WIDTH32, 0x80, &code); }

HstiKitStatus HSTI_KIT_EFIAPI DriverEntryPoint(void* ImageHandle, void* SystemTable) {
  (void)RunConstructors(ImageHandle, SystemTable);
  Progress(kProgressPlatformDriverStarted);

  LocateHeapBufferParams table = {HSTI_KIT_FABRIC_MMIO_TABLE_HANDLE, 0, 0};
  const uint32_t found = LocateHeapBuffer(&table);
  DebugPrint(PLATFORM_DRIVER_LEVEL, "PlatformDriver: S3 record %p, MMIO table %a\n",
             (void*)mQelS3LibPrivateData, found == HSTI_KIT_HEAP_OK ? "found" : "not made yet");

  uint64_t base = 0;
  uint64_t length = PLATFORM_DRIVER_WINDOW;
  FabricMmioAttribute attribute = HSTI_KIT_FABRIC_MMIO_ABOVE_4G;
  const HstiKitStatus status = FabricAddMmioMap(&base, &length, HSTI_KIT_FABRIC_TARGET_DIE(0, 0), &attribute);
  if (HSTI_KIT_IS_ERROR(status)) {
    FatalStop(kStopPlatformDriverNoWindow);
    DebugPrint(PLATFORM_DRIVER_LEVEL, "PlatformDriver: no MMIO window: %r\n", status);
    /* The dispatcher unloads a driver whose entry fails: nothing published
     * may point into it. */
    S3SaveDestructor();
    HeapListDestructor();
    return status;
  }
  DebugPrint(PLATFORM_DRIVER_LEVEL, "PlatformDriver: MMIO window 0x%lx, 0x%lx bytes\n", base, length);
  Progress(kProgressPlatformDriverWindow);
  return HSTI_KIT_SUCCESS;
}
