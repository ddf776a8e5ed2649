// Shared pieces of the fuzz targets: a reader of the fuzzer's bytes, a fresh
// emulated platform per input with the binary's own driver copy bound to
// it, pool accounting checks, and driver images whose module state is put
// back to its load-time bytes before every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/uefi.h"
#include "emu/firmware.h"
#include "emu/image.h"

namespace fuzz {

// Ends the run as a finding: libFuzzer records the input that got here.
[[noreturn]] void Fail(const char* what);
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::fuzz::Fail(__FILE__ ":" HSTI_FUZZ_STR(__LINE__) ": " #cond); \
  } while (0)
#define HSTI_FUZZ_STR2(x) #x
#define HSTI_FUZZ_STR(x) HSTI_FUZZ_STR2(x)

// Consumes the fuzzer's bytes front to back; reads past the end give zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint8_t U8() {
    if (size_ == 0) return 0;
    size_--;
    return *data_++;
  }
  template <class T>
  T Take() {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(static_cast<T>(U8()) << (8 * i));
    return v;
  }
  uint16_t U16() { return Take<uint16_t>(); }
  uint32_t U32() { return Take<uint32_t>(); }
  uint64_t U64() { return Take<uint64_t>(); }
  // Up to n bytes (fewer when the input runs out).
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > size_) n = size_;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

// One input's platform: the machine reset with the default devices (fatal
// stops released by the debugger, so their callers go on as they would
// under an attached debugger), a budget that turns a spinning driver into a
// finding, and a fresh firmware bound to the binary's driver copy.
class Env {
 public:
  Env();
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  emu::Firmware& fw() { return *fw_; }
  EFI_BOOT_SERVICES* bs() { return fw_->BootServices(); }

  // Pool blocks allocated since the mark, in allocation order.
  uint64_t Mark() const { return fw_->AllocationCount(); }
  std::vector<emu::PoolBlock> Since(uint64_t mark) const { return fw_->LivePoolSince(mark); }
  void* Allocate(EFI_MEMORY_TYPE type, size_t size);
  void Free(void* p) { fw_->BootServices()->FreePool(p); }

 private:
  std::unique_ptr<emu::Firmware> fw_;
};

// A driver image of the fuzz build loaded once per process. Restore() puts
// its writable data back to the bytes it had when it was loaded, so each
// input meets the image as if it had just been loaded, without unloading
// it (the coverage counters of a loaded image must stay mapped).
class SnapshotImage {
 public:
  SnapshotImage();
  void Restore();
  // Binds the image to the current firmware as RunConstructors does.
  void Bind(emu::Firmware& fw, EFI_HANDLE imageHandle, void* hobList);
  template <class F>
  F* Fn(const char* name) const {
    F* f = image_.Fn<F>(name);
    if (f == nullptr) Fail(name);
    return f;
  }
  void* Symbol(const char* name) const;

 private:
  struct Range {
    uintptr_t start;
    size_t length;
    std::vector<uint8_t> bytes;
  };
  emu::DriverImage image_;
  std::vector<Range> ranges_;
};

}  // namespace fuzz
