// The converters of the formatted text engine: the one list of conversion
// characters, and one converter per conversion, each turning a parsed
// directive and its argument into a field (text, length, minimum) for the
// writer to lay out.
#pragma once

#include <stdint.h>

#include "format/format_digits.h"
#include "format/format_names.h"
#include "format/format_parse.h"
#include "format/format_scan.h"
#include "format/format_writer.h"

enum class FormatConversion : uint8_t {
  kOther,  // the character itself ("%" included)
  kSigned,
  kUnsigned,
  kHex,
  kHexZeroFill,
  kPointer,
  kCharacter,
  kAscii,
  kWide,
  kGuid,
  kTime,
  kStatus,
  kLineBreak,
  kEnd,  // the 0 ending the format
};

// Every conversion character; any other ends a directive as kOther.
struct FormatConversionName {
  char character;
  FormatConversion conversion;
};

inline constexpr FormatConversionName kFormatConversions[] = {
    {'d', FormatConversion::kSigned},     {'u', FormatConversion::kUnsigned},
    {'x', FormatConversion::kHex},        {'X', FormatConversion::kHexZeroFill},
    {'p', FormatConversion::kPointer},    {'c', FormatConversion::kCharacter},
    {'a', FormatConversion::kAscii},      {'s', FormatConversion::kWide},
    {'S', FormatConversion::kWide},       {'g', FormatConversion::kGuid},
    {'t', FormatConversion::kTime},       {'r', FormatConversion::kStatus},
    {'\n', FormatConversion::kLineBreak}, {'\r', FormatConversion::kLineBreak},
    {0, FormatConversion::kEnd},
};

// Indexed by the characters below 0x80; every character from 0x80 up is
// kOther.
struct FormatConversionTable {
  FormatConversion of[128];
};

constexpr FormatConversionTable FormatMakeConversionTable() {
  FormatConversionTable table{};
  for (const FormatConversionName& name : kFormatConversions)
    table.of[static_cast<uint8_t>(name.character)] = name.conversion;
  return table;
}

inline constexpr FormatConversionTable kFormatConversionTable = FormatMakeConversionTable();

inline FormatConversion FormatConversionOf(char c) {
  uint8_t index = static_cast<uint8_t>(c);
  return index < 128 ? kFormatConversionTable.of[index] : FormatConversion::kOther;
}

// The nth character of a conversion in the list, for case labels: a switch
// on the character itself needs no table load in front of it.
constexpr char FormatCharacterOf(FormatConversion conversion, int nth = 0) {
  for (const FormatConversionName& name : kFormatConversions) {
    if (name.conversion == conversion && nth-- == 0) return name.character;
  }
  return 0;
}

// A line break at position (LF or CR): its output is the first length
// characters of "\r\n". Returns the position behind it.
inline const char* FormatTakeLineBreak(const char* position, uint64_t* length) {
  if (position[0] == '\n') {
    *length = 2;
    return position[1] == '\r' ? position + 2 : position + 1;
  }
  if (position[1] == '\n') {
    *length = 2;
    return position + 2;
  }
  *length = 1;
  return position + 1;
}

inline constexpr char kFormatLineBreak[] = "\r\n";

inline FormatLayout FormatLayoutOf(const FormatDirective* directive) {
  return FormatLayout{directive->widthGiven, directive->leftJustify, directive->width};
}

// The length of text up to its 0, counted a word at a time. The words read
// are aligned, so each lies in the page of a text byte it holds: the first
// may start below the text and the last end past its 0, yet none reaches a
// page the text does not touch. Those bytes are read, never used; the
// address sanitizer, which tracks single bytes, is told so.
[[gnu::no_sanitize_address]] inline uint64_t FormatTextLength(const char* text) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(text);
  uintptr_t word = start & ~uintptr_t{7};
  uint64_t zeros = FormatZeroMarks(FormatWordChunk::Load(word)) & (~uint64_t{0} << (8 * (start - word)));
  while (zeros == 0) {
    word += 8;
    zeros = FormatZeroMarks(FormatWordChunk::Load(word));
  }
  return word + FormatFirstMarked(zeros) - start;
}

// Text length up to its 0, but never past a given precision: text that is
// only partly shown is only partly read.
inline uint64_t FormatNarrowLength(const FormatDirective* directive, const char* text) {
  if (!directive->precisionGiven) return FormatTextLength(text);
  uint64_t length = 0;
  while (length < directive->precision && text[length] != 0) length++;
  return length;
}

inline uint64_t FormatWideLength(const FormatDirective* directive, const uint8_t* text) {
  uint64_t limit = directive->precisionGiven ? directive->precision : UINT64_MAX;
  uint64_t length = 0;
  while (length < limit && (text[2 * length] | text[2 * length + 1]) != 0) length++;
  return length;
}

inline FormatField FormatTextField(const FormatDirective* directive, const char* text, uint64_t length,
                                   uint64_t minimum) {
  if (directive->precisionGiven && length > directive->precision) length = directive->precision;
  return FormatField{text, length, minimum, 0, false, false, FormatDigitKind::kHex, 0};
}

// Strings have no minimum unless a precision is given.
inline uint64_t FormatStringMinimum(const FormatDirective* directive) {
  return directive->precisionGiven ? directive->precision : 0;
}

[[gnu::always_inline]] inline FormatField FormatConvertNumber(const FormatDirective* directive,
                                                              FormatConversion conversion, uint64_t value) {
  bool hex = conversion == FormatConversion::kHex || conversion == FormatConversion::kHexZeroFill ||
             conversion == FormatConversion::kPointer;
  bool full = directive->longArgument || conversion == FormatConversion::kPointer;
  char prefix = 0;
  if (conversion == FormatConversion::kSigned) {
    int64_t signedValue =
        full ? static_cast<int64_t>(value) : static_cast<int32_t>(static_cast<uint32_t>(value));
    value = static_cast<uint64_t>(signedValue);
    if (signedValue < 0) {
      prefix = '-';
      value = 0 - value;
    }
  } else if (!full) {
    value = static_cast<uint32_t>(value);
  }
  if (prefix == 0 && conversion != FormatConversion::kPointer) {
    if (directive->signPrefix && conversion != FormatConversion::kUnsigned) {
      prefix = '+';
    } else if (directive->blankPrefix) {
      prefix = ' ';
    }
  }
  // Separators and zero fill do not mix: grouped numbers are never padded
  // with zeros and always show at least one digit.
  bool grouped = directive->separators && !hex;
  uint64_t precision = grouped ? 1 : directive->precision;
  bool zeroFill = !grouped && (directive->zeroFill || conversion == FormatConversion::kHexZeroFill ||
                               conversion == FormatConversion::kPointer);

  FormatDigitKind kind = hex       ? FormatDigitKind::kHex
                         : grouped ? FormatDigitKind::kGrouped
                                   : FormatDigitKind::kDecimal;
  uint64_t length = 0;
  if (value != 0 || precision != 0) length = FormatDigitCount(kind, value);
  uint64_t minimum = precision;
  if (prefix != 0 && minimum != UINT64_MAX) minimum++;
  if (zeroFill && directive->widthGiven && !directive->leftJustify && !directive->precisionGiven) {
    minimum = directive->width;
  }
  return FormatField{nullptr, length, minimum, prefix, true, false, kind, value};
}

inline FormatField FormatConvertNamed(const FormatDirective* directive, FormatNamedText named) {
  return FormatTextField(directive, named.text, named.length, directive->precision);
}

inline FormatField FormatConvertScratch(const FormatDirective* directive, char* scratch, uint64_t length) {
  return FormatTextField(directive, scratch, length, directive->precision);
}

// The character is the low 16 bits and shows as its low byte, which may be
// 0; only the character 0 itself has no text.
inline FormatField FormatConvertCharacter(const FormatDirective* directive, uint64_t value, char* scratch) {
  scratch[0] = static_cast<char>(value);
  return FormatConvertScratch(directive, scratch, (value & 0xFFFF) != 0 ? 1 : 0);
}

inline FormatField FormatConvertAscii(const FormatDirective* directive, uint64_t value) {
  const char* text = reinterpret_cast<const char*>(value);
  if (text == nullptr)
    return FormatTextField(directive, kFormatNullString.text, kFormatNullString.length,
                           FormatStringMinimum(directive));
  return FormatField{text,
                     FormatNarrowLength(directive, text),
                     FormatStringMinimum(directive),
                     0,
                     false,
                     false,
                     FormatDigitKind::kHex,
                     0};
}

inline FormatField FormatConvertWide(const FormatDirective* directive, uint64_t value) {
  const uint8_t* text = reinterpret_cast<const uint8_t*>(value);
  if (text == nullptr)
    return FormatTextField(directive, kFormatNullString.text, kFormatNullString.length,
                           FormatStringMinimum(directive));
  return FormatField{reinterpret_cast<const char*>(text),
                     FormatWideLength(directive, text),
                     FormatStringMinimum(directive),
                     0,
                     false,
                     true,
                     FormatDigitKind::kHex,
                     0};
}

inline FormatField FormatConvertGuid(const FormatDirective* directive, uint64_t value, char* scratch) {
  const uint8_t* guid = reinterpret_cast<const uint8_t*>(value);
  if (guid == nullptr) return FormatConvertNamed(directive, kFormatNullGuid);
  return FormatConvertScratch(directive, scratch, FormatGuidText(scratch, guid));
}

inline FormatField FormatConvertTime(const FormatDirective* directive, uint64_t value, char* scratch) {
  const uint8_t* time = reinterpret_cast<const uint8_t*>(value);
  if (time == nullptr) return FormatConvertNamed(directive, kFormatNullTime);
  return FormatConvertScratch(directive, scratch, FormatTimeText(scratch, time));
}

inline FormatField FormatConvertStatus(const FormatDirective* directive, uint64_t status, char* scratch) {
  const FormatNamedText* name = FormatStatusName(status);
  if (name != nullptr) return FormatConvertNamed(directive, *name);
  return FormatConvertScratch(directive, scratch, FormatStatusValueText(scratch, status));
}

// Builds the field of a parsed directive whose conversion character is
// conversion. position is on that character and is moved past it (past both
// characters of a CR LF or LF CR pair, and not at all past the 0 ending the
// format).
[[gnu::always_inline]] inline FormatField FormatConvertAs(FormatConversion conversion,
                                                          const FormatDirective* directive,
                                                          const char** position, FormatArguments* arguments,
                                                          char* scratch) {
  const char* at = *position;
  *position = at + 1;
  switch (conversion) {
    case FormatConversion::kSigned:
    case FormatConversion::kUnsigned:
    case FormatConversion::kHex:
    case FormatConversion::kHexZeroFill:
    case FormatConversion::kPointer:
      return FormatConvertNumber(directive, conversion, FormatNextArgument(arguments));
    case FormatConversion::kCharacter:
      return FormatConvertCharacter(directive, FormatNextArgument(arguments), scratch);
    case FormatConversion::kAscii:
      return FormatConvertAscii(directive, FormatNextArgument(arguments));
    case FormatConversion::kWide:
      return FormatConvertWide(directive, FormatNextArgument(arguments));
    case FormatConversion::kGuid:
      return FormatConvertGuid(directive, FormatNextArgument(arguments), scratch);
    case FormatConversion::kTime:
      return FormatConvertTime(directive, FormatNextArgument(arguments), scratch);
    case FormatConversion::kStatus:
      return FormatConvertStatus(directive, FormatNextArgument(arguments), scratch);
    case FormatConversion::kLineBreak: {
      uint64_t length;
      *position = FormatTakeLineBreak(at, &length);
      return FormatTextField(directive, kFormatLineBreak, length, directive->precision);
    }
    case FormatConversion::kEnd:
      // The format ended inside the directive: nothing to show but its
      // width, and the 0 stays for the main loop to stop at.
      *position = at;
      return FormatField{at, 0, 0, 0, false, false, FormatDigitKind::kHex, 0};
    case FormatConversion::kOther:
      break;
  }
  return FormatTextField(directive, at, 1, directive->precision);
}

// A parsed directive: its conversion from the list above, then its field.
[[gnu::always_inline]] inline FormatField FormatConvert(const FormatDirective* directive,
                                                        const char** position, FormatArguments* arguments,
                                                        char* scratch) {
  return FormatConvertAs(FormatConversionOf(directive->conversion), directive, position, arguments, scratch);
}
