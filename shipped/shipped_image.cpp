// Loading and starting the production image.
#include "shipped/shipped_image.h"

#include <algorithm>

namespace shipped {

// Finds the instructions in a PE image that need a breakpoint, registers the image with the fault
// handler and starts it. Load maps the bytes, checks the link map's seam addresses against the
// code actually loaded, and hands absolute addresses to TrapsAddImage, so a map from another build
// is refused when these checks disagree. Start needs a loaded image and a current emulated
// firmware. Unload takes the image out of the handler's table before its memory goes away.
std::vector<uint32_t> FindCpuidSites(const PeImage& image) {
  std::vector<uint32_t> sites;
  for (const PeSection& s : image.sections()) {
    // Comparing the size with what remains after the RVA avoids a 32-bit sum that could wrap.
    // Sections under two bytes cannot hold the opcode.
    if (!s.executable || s.size < 2 || s.rva > image.size() || s.size > image.size() - s.rva) continue;
    const uint8_t* code = image.base() + s.rva;
    for (uint32_t i = 0; i + 1 < s.size; i++) {
      if (code[i] == 0x0F && code[i + 1] == 0xA2) sites.push_back(s.rva + i);
    }
  }
  return sites;
}

bool ShippedImage::Load(const std::vector<uint8_t>& bytes, const std::string& mapPath, std::string* error) {
  if (!image_.Load(bytes)) {
    *error = image_.error();
    return false;
  }
  SeamSymbols seam;
  if (!mapPath.empty() && !ReadSeamSymbols(mapPath, image_.preferredBase(), &seam, error)) return false;
  const uint64_t base = reinterpret_cast<uint64_t>(image_.base());
  // True when the range lies in one executable section and, if expect is given, its bytes match.
  const auto code = [&](uint32_t rva, uint64_t length, const uint8_t* expect) {
    const PeSection* s = image_.SectionAt(rva, length);
    if (s == nullptr || !s->executable) return false;
    for (uint64_t i = 0; expect != nullptr && i < length; i++)
      if (image_.base()[rva + i] != expect[i]) return false;
    return true;
  };
  static const uint8_t kPause[] = {0xF3, 0x90};
  if (seam.pauseRva != 0 && !code(seam.pauseRva, 2, kPause)) {
    *error = "the map's CpuPause is not a pause instruction in this image's code";
    return false;
  }
  if (seam.write32ExRva != 0 && !code(seam.write32ExRva, seam.write32ExEnd - seam.write32ExRva, nullptr)) {
    *error = "the map's CpuIoWrite32Ex is not in this image's code";
    return false;
  }
  // The CPUID sites come from the image's own bytes; the map confirms that
  // the seam's debugger query, where the map puts it, is one of them.
  cpuidSites_ = FindCpuidSites(image_);
  // An RVA of 0 means the map named no such function, and the check is skipped.
  if (seam.debuggerQueryRva != 0) {
    const bool inQuery = std::any_of(cpuidSites_.begin(), cpuidSites_.end(), [&](uint32_t rva) {
      return rva >= seam.debuggerQueryRva && rva < seam.debuggerQueryEnd;
    });
    if (!inQuery) {
      *error = "no CPUID instruction inside the map's CpuDebuggerQuery: the map is not this image's";
      return false;
    }
  }
  std::vector<uint64_t> sites;
  for (uint32_t rva : cpuidSites_) sites.push_back(base + rva);
  return TrapsAddImage(base, image_.size(), seam.pauseRva != 0 ? base + seam.pauseRva : 0,
                       seam.write32ExRva != 0 ? base + seam.write32ExRva : 0,
                       seam.write32ExRva != 0 ? base + seam.write32ExEnd : 0, sites, error);
}

void ShippedImage::Unload() {
  // Deregistering comes first because the base address is the key, and Unload gives it up.
  TrapsRemoveImage(reinterpret_cast<uint64_t>(image_.base()));
  image_.Unload();
}

EFI_STATUS ShippedImage::Start(EFI_HANDLE handle) {
  emu::Firmware* firmware = emu::Firmware::Current();
  using Entry = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE*);
  handle_ = handle != nullptr ? handle : firmware->NewImageHandle();
  return firmware->StartImage(reinterpret_cast<Entry*>(image_.entry()), handle_);
}

}  // namespace shipped
