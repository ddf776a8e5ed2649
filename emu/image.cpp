// Driver images loaded as shared objects: each load is a private copy of
// the file, so the dynamic loader never hands back an image already loaded
// and every DriverImage has module-wide state of its own.
#include "emu/image.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace emu {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "driver image: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Copies `from` to a fresh temporary file; returns its path.
std::string PrivateCopy(const std::string& from) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/hsti_image_XXXXXX.so";
  const int fd = mkstemps(path.data(), 3);
  if (fd < 0) Die("cannot create a temporary file for " + from);
  close(fd);
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    unlink(path.c_str());
    Die("cannot read " + from);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!out) {
    unlink(path.c_str());
    Die("cannot write " + path);
  }
  return path;
}

}  // namespace

DriverImage::DriverImage(const std::string& variant) {
  const std::string source = std::string(HSTI_IMAGE_DIR) + "/libhsti_image_" + variant + ".so";
  path_ = PrivateCopy(source);
  lib_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* error = lib_ == nullptr ? dlerror() : nullptr;
  // The loaded image keeps its mapping; the file is no longer needed.
  unlink(path_.c_str());
  if (lib_ == nullptr) Die("cannot load " + source + ": " + (error != nullptr ? error : "?"));
}

DriverImage::~DriverImage() { Unload(); }

void* DriverImage::Symbol(const char* name) const {
  if (lib_ == nullptr) Die(std::string("symbol ") + name + " asked of an unloaded image");
  return dlsym(lib_, name);
}

EFI_STATUS DriverImage::Start() {
  Firmware* firmware = Firmware::Current();
  if (firmware == nullptr) Die("Start() with no current firmware");
  using Entry = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE*);
  Entry* entry = Fn<Entry>("DriverEntryPoint");
  if (entry == nullptr) Die("the image has no DriverEntryPoint");
  handle_ = firmware->NewImageHandle();
  return firmware->StartImage(entry, handle_);
}

void DriverImage::Unload() {
  if (lib_ == nullptr) return;
  dlclose(lib_);
  lib_ = nullptr;
}

}  // namespace emu
