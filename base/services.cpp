// Module-wide firmware service tables and GUID comparison.
#include "base/services.h"

#include "base/unaligned.h"

extern "C" {

EFI_HANDLE mImageHandle = nullptr;
EFI_SYSTEM_TABLE* mSystemTable = nullptr;
EFI_BOOT_SERVICES* mBootServices = nullptr;
EFI_RUNTIME_SERVICES* mRuntimeServices = nullptr;
void* mHobList = nullptr;

void ServicesReset(void) {
  mImageHandle = nullptr;
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mHobList = nullptr;
}

namespace {
// A GUID may sit at any address (inside a HOB, say).
uint64_t LoadHalf(const EFI_GUID* g, unsigned half) {
  return LoadUnaligned<uint64_t>(reinterpret_cast<const uint8_t*>(g) + 8 * half);
}
}  // namespace

BOOLEAN GuidEqual(const EFI_GUID* a, const EFI_GUID* b) {
  return (LoadHalf(a, 0) == LoadHalf(b, 0) && LoadHalf(a, 1) == LoadHalf(b, 1)) ? TRUE : FALSE;
}

}  // extern "C"
