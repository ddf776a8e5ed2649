// The production image, loaded by the harness's own PE loader and run
// natively on the emulated platform: its privileged instructions and
// physical accesses are served from the emulated machine (shipped/trap.h),
// its boot-service calls and callbacks are plain calls in the firmware's
// calling convention, which the host compiler makes and takes.
//
// Why natively and not on a processor emulator: the image is x86-64 code
// with the firmware calling convention, so the emulated firmware already
// calls its entry, notify functions and protocol operations, and the image
// calls the firmware's, with no bridge. Each instruction the seam uses can be
// made to fault on this processor (CPUID faulting is present), so every
// access reaches the same machine functions the host build calls and lands
// in the same record. An emulator on the packaged version could not hook
// RDMSR, WRMSR or RDTSC, and every boot service and callback would have to
// be bridged in both directions.
#pragma once

#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "shipped/pe_image.h"
#include "shipped/trap.h"

namespace shipped {

class ShippedImage {
 public:
  // Loads the image bytes and registers them with the fault handler (which
  // TrapsInstall must have set up). `map` is the image's link map, for the
  // seam functions that do not fault by themselves; empty: none.
  bool Load(const std::vector<uint8_t>& bytes, const std::string& mapPath, std::string* error);
  const PeImage& image() const { return image_; }

  // Runs the entry point on the current firmware with a new image handle,
  // or with `handle` when given.
  EFI_STATUS Start(EFI_HANDLE handle = nullptr);
  EFI_HANDLE handle() const { return handle_; }

  // Unloads the image: its code and data are gone, and a fault there is no
  // longer served.
  void Unload();

 private:
  PeImage image_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace shipped
