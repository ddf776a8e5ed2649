// The production image, loaded by the harness's own PE loader and run
// natively on the emulated platform: its privileged instructions and
// physical accesses are served from the emulated machine (shipped/trap.h),
// its boot-service calls and callbacks are plain calls in the firmware's
// calling convention, which the host compiler makes and takes.
//
// Why natively and not on a processor emulator: the image is x86-64 code
// with the firmware calling convention, so the emulated firmware already
// calls its entry, notify functions and protocol operations, and the image
// calls the firmware's, with no bridge. Each instruction the seam uses
// faults in user mode or is made to (RDTSC always, CPUID where the processor
// has CPUID faulting), and where it cannot be, a hardware breakpoint stops at
// it (PAUSE, and CPUID without faulting), so every access reaches the same
// machine functions the host build calls and lands in the same record. An emulator on the packaged version
// could not hook RDMSR, WRMSR or RDTSC, and every boot service and callback would have to be bridged in both
// directions.
#pragma once

#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "shipped/pe_image.h"
#include "shipped/trap.h"

namespace shipped {

// The RVAs of every CPUID instruction (0F A2) in the image's executable
// sections, found by scanning the loaded bytes. A pair of bytes that only
// looks like one (inside another instruction or data) is found too: it
// costs a breakpoint that never fires, while a real CPUID is never missed.
std::vector<uint32_t> FindCpuidSites(const PeImage& image);

class ShippedImage {
 public:
  // Loads the image bytes and registers them with the fault handler (which
  // TrapsInstall must have set up). `map` is the image's link map, for the
  // seam functions that do not fault by themselves; empty: none.
  bool Load(const std::vector<uint8_t>& bytes, const std::string& mapPath, std::string* error);
  const PeImage& image() const { return image_; }
  // The CPUID sites of the loaded image (RVAs).
  const std::vector<uint32_t>& cpuidSites() const { return cpuidSites_; }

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
  std::vector<uint32_t> cpuidSites_;
};

}  // namespace shipped
