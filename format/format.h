// The formatted text engine: 8-bit text into a bounded buffer. Every
// argument takes one 8-byte slot of the argument list.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "base/uefi.h"

inline constexpr uint64_t kFormatMaxSize = 1000000;

extern "C" {

// bufferSize counts characters including the terminating zero. Returns the
// characters written before the zero; 0 when the input is refused.
uint64_t FormatAscii(char* buffer, uint64_t bufferSize, const char* format, va_list arguments);
uint64_t FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...);

}  // extern "C"
