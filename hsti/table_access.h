// Byte-wise access to HSTI table fields. A table may sit at any address, and
// with an odd SecurityFeaturesSize its error string starts at an odd offset,
// so 16-bit characters are fetched by copying their two bytes into an
// aligned local.
#pragma once

#include "base/unaligned.h"
#include "hsti/hsti.h"

inline constexpr uint64_t kHstiIdOffset = offsetof(ADAPTER_INFO_PLATFORM_SECURITY, ImplementationID);
inline constexpr uint64_t kHstiFixedSize = sizeof(ADAPTER_INFO_PLATFORM_SECURITY);

inline CHAR16 HstiLoadChar16(const void* at) { return LoadUnaligned<CHAR16>(at); }
