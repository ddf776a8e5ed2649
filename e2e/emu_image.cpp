// Entry of the emulation image (hsti_emu.efi): the driver linked with the
// emulated machine, so that the whole path runs inside real firmware. Each
// loaded copy brings its own machine (e2e/emu_platform.cpp), with a
// co-processor that reports state word 5.
#include "e2e/emu_platform.h"
#include "emu/devices/coproc.h"
#include "emu/standard.h"
#include "entry/entry.h"

namespace {

// The co-processor's answer to the HSTI state query: bits 0 and 2 verified.
constexpr uint32_t kCoprocHstiState = 5;

}  // namespace

extern "C" EFI_STATUS EFIAPI EmuImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (EmuPlatformStart() == 0) return standard::kOutOfResources;
  EmuCoprocSetAnswer(0, kCoprocHstiState);
  return DriverEntryPoint(ImageHandle, SystemTable);
}
