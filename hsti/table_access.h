// Byte-wise access to HSTI table fields. A table may sit at any address, and
// with an odd SecurityFeaturesSize its error string starts at an odd offset,
// so 16-bit characters are fetched by copying their two bytes into an
// aligned local.
#pragma once

#include "hsti/hsti.h"

inline constexpr uint64_t kHstiIdOffset = offsetof(ADAPTER_INFO_PLATFORM_SECURITY, ImplementationID);
inline constexpr uint64_t kHstiFixedSize = sizeof(ADAPTER_INFO_PLATFORM_SECURITY);

inline CHAR16 HstiLoadChar16(const void* at) {
  const uint8_t* from = static_cast<const uint8_t*>(at);
  CHAR16 c;
  uint8_t* to = reinterpret_cast<uint8_t*>(&c);
  to[0] = from[0];
  to[1] = from[1];
  return c;
}
