// The formatted text engine: 8-bit text into a bounded buffer. Every
// argument takes one 8-byte slot of the argument list.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

inline constexpr uint64_t kFormatMaxSize = 1000000;

// The UEFI time record; the t conversion reads Year to Minute only.
struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Year) == 0);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Day) == 3);
static_assert(offsetof(EFI_TIME, Hour) == 4);
static_assert(offsetof(EFI_TIME, Minute) == 5);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

extern "C" {

// bufferSize counts characters including the terminating zero. Returns the
// characters written before the zero; 0 when the input is refused.
uint64_t FormatAscii(char* buffer, uint64_t bufferSize, const char* format, va_list arguments);
uint64_t FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...);

}  // extern "C"
