// Strict command-line numbers.
#include "text/number.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hsti_tools {

bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* value, std::string* error) {
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  bool ok = *digits != '\0';
  for (const char* p = digits; ok && *p != '\0'; p++)
    ok = hex ? std::strchr("0123456789abcdefABCDEF", *p) != nullptr : *p >= '0' && *p <= '9';
  if (!ok) {
    *error = "not a number (decimal digits, or hex digits after 0x)";
    return false;
  }
  if (!hex && digits[0] == '0' && digits[1] != '\0') {
    *error = "a leading zero (octal is not taken: write the decimal value without it, or hex after 0x)";
    return false;
  }
  errno = 0;
  *value = std::strtoull(digits, nullptr, hex ? 16 : 10);
  if (errno == ERANGE || *value < min || *value > max) {
    char range[80];
    std::snprintf(range, sizeof range, "out of range (%" PRIu64 " to %" PRIu64 ")", min, max);
    *error = range;
    return false;
  }
  return true;
}

}  // namespace hsti_tools
