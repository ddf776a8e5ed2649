// Separate driver images on one emulated firmware, as separate images are in
// real firmware: each DriverImage is a fresh copy of the driver built as a
// shared object, loaded on its own, with its own module-wide state. The
// images share the process's machine and whatever firmware is current.
#pragma once

#include <string>

#include "base/uefi.h"
#include "emu/firmware.h"

namespace emu {

class DriverImage {
 public:
  // variant names a driver build: "default" (the production settings) or a
  // test variant such as "print" (debug print on, as the CMake targets
  // hsti_image_<variant> build it).
  explicit DriverImage(const std::string& variant = "default");
  ~DriverImage();  // unloads the image if still loaded
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  // Any extern "C" function or variable of the image by name.
  void* Symbol(const char* name) const;
  template <class F>
  F* Fn(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
  }

  // Runs DriverEntryPoint with a new image handle on the current firmware.
  EFI_STATUS Start();
  EFI_HANDLE handle() const { return handle_; }

  // Unloads the image now (as the dispatcher does after a failed entry):
  // its code and data are gone.
  void Unload();
  bool loaded() const { return lib_ != nullptr; }

 private:
  void* lib_ = nullptr;
  std::string path_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace emu
