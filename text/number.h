// Numbers on the tools' command lines: decimal digits, or hex digits after
// 0x. A decimal number with a leading zero is refused rather than read as
// octal.
#pragma once

#include <cstdint>
#include <string>

namespace hsti_tools {

// The value of `text` when it is such a number within [min, max]; else
// false, with what is wrong in *error.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* value, std::string* error);

}  // namespace hsti_tools
