// The parser of the formatted text engine: one directive of a format text
// ("%" up to its conversion) read into a record, taking its "*" arguments
// from the argument cursor. Flags, width and precision come in any order;
// the last value of each wins.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "format/format_inline.h"

// Wrapping the list lets every stage advance the same cursor, whatever
// va_list is on the target (an array on the host, a pointer in firmware).
struct FormatArguments {
  va_list list;
};

// Every argument is one 8-byte slot; conversions narrow it themselves.
FORMAT_SMALL inline uint64_t FormatNextArgument(FormatArguments* arguments) {
  return va_arg(arguments->list, uint64_t);
}

struct FormatDirective {
  bool leftJustify;
  bool signPrefix;
  bool blankPrefix;
  bool separators;
  bool longArgument;
  bool zeroFill;
  bool widthGiven;
  bool precisionGiven;
  uint64_t width;
  uint64_t precision;
  // The character that ends the directive; 0 when the format ends first.
  char conversion;
};

// A directive with no flags, width or precision.
inline constexpr FormatDirective kFormatPlainDirective = {false, false, false, false, false, false,
                                                          false, false, 0,     1,     0};

// A decimal number starting at position; saturates instead of wrapping so a
// huge width never turns into a small one. Leaves position on its last digit.
inline const char* FormatReadNumber(const char* position, uint64_t* value) {
  uint64_t number = 0;
  for (;; position++) {
    uint64_t digit = static_cast<uint64_t>(*position - '0');
    number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    char next = position[1];
    if (next < '0' || next > '9') break;
  }
  *value = number;
  return position;
}

// Reads the flags, width and precision behind a "%" (position points just
// past it), taking one argument for each "*". Returns the position of the
// conversion character, which is left for the converter to take.
inline const char* FormatParseDirective(const char* position, FormatDirective* directive,
                                        FormatArguments* arguments) {
  *directive = kFormatPlainDirective;
  bool afterDot = false;
  for (;; position++) {
    switch (*position) {
      case '-':
        directive->leftJustify = true;
        break;
      case '+':
        directive->signPrefix = true;
        break;
      case ' ':
        directive->blankPrefix = true;
        break;
      case ',':
        directive->separators = true;
        break;
      case 'l':
      case 'L':
        directive->longArgument = true;
        break;
      case '.':
        afterDot = true;
        directive->precisionGiven = true;
        break;
      case '*':
        if (afterDot) {
          directive->precision = FormatNextArgument(arguments);
        } else {
          directive->widthGiven = true;
          directive->width = FormatNextArgument(arguments);
        }
        break;
      case '0':
        if (!afterDot) directive->zeroFill = true;
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (afterDot) {
          position = FormatReadNumber(position, &directive->precision);
        } else {
          directive->widthGiven = true;
          position = FormatReadNumber(position, &directive->width);
        }
        break;
      default:
        directive->conversion = *position;
        return position;
    }
  }
}
