// Module-wide firmware service tables and GUID comparison.
#include "base/services.h"

extern "C" {

EFI_HANDLE mImageHandle = nullptr;
EFI_SYSTEM_TABLE* mSystemTable = nullptr;
EFI_BOOT_SERVICES* mBootServices = nullptr;
EFI_RUNTIME_SERVICES* mRuntimeServices = nullptr;
void* mHobList = nullptr;

namespace {
uint64_t LoadHalf(const EFI_GUID* g, unsigned half) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(g) + 8 * half;
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

BOOLEAN GuidEqual(const EFI_GUID* a, const EFI_GUID* b) {
  return (LoadHalf(a, 0) == LoadHalf(b, 0) && LoadHalf(a, 1) == LoadHalf(b, 1)) ? TRUE : FALSE;
}

}  // extern "C"
