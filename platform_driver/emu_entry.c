/* The image entry on the emulated platform: the driver's own machine first
 * (the kit's hsti_kit_emu), then the driver. */
#include "hsti_kit/emu.h"
#include "hsti_kit/types.h"

HstiKitStatus HSTI_KIT_EFIAPI DriverEntryPoint(void* ImageHandle, void* SystemTable);

HstiKitStatus HSTI_KIT_EFIAPI EmuPlatformDriverEntry(void* ImageHandle, void* SystemTable) {
  if (EmuPlatformStart() == 0) return HSTI_KIT_OUT_OF_RESOURCES;
  return DriverEntryPoint(ImageHandle, SystemTable);
}
