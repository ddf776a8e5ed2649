// The converters of the formatted text engine, one per conversion, each
// turning a directive and its argument into a field (text, length,
// minimum); and the field layout shared by all of them: blanks for the width, the number prefix and
// its zeros (or blanks up to the minimum), the text, then the blanks of a
// left-justified field.
#pragma once

#include <stdint.h>

#include "base/format.h"
#include "base/format_parse.h"
#include "base/format_writer.h"

// Per call: the digits of a number (at most 20, plus separators), or a
// GUID, time or status text of at most 37 characters and its 0.
inline constexpr uint64_t kFormatScratchSize = 38;

enum class FormatDigitKind : uint8_t { kHex, kDecimal, kGrouped };

struct FormatField {
  // 8-bit text, or 16-bit units when wide is set.
  const char* text;
  uint64_t length;
  // The minimum the field is brought up to before the width applies: digits
  // (and the prefix) for numbers, characters for everything else.
  uint64_t minimum;
  // Numbers only: '-', '+', ' ' or 0; it stands in front of the zeros.
  char prefix;
  bool number;
  bool wide;
  // Numbers only: the digits are written at the end, straight into the
  // buffer when they fit, from value in the form kind says.
  FormatDigitKind kind;
  uint64_t value;
};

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

inline constexpr char kFormatDigits[] = "0123456789ABCDEF";

struct FormatNamedText {
  const char* text;
  uint8_t length;
};

template <uint64_t N>
inline constexpr FormatNamedText FormatNamed(const char (&text)[N]) {
  return FormatNamedText{text, static_cast<uint8_t>(N - 1)};
}

inline constexpr FormatNamedText kFormatNullString = FormatNamed("<null string>");
inline constexpr FormatNamedText kFormatNullGuid = FormatNamed("<null guid>");
inline constexpr FormatNamedText kFormatNullTime = FormatNamed("<null time>");

// Status names: warnings 0 to 5, errors (top bit set) 1 to 33.
inline constexpr FormatNamedText kFormatWarningNames[] = {
    FormatNamed("Success"),
    FormatNamed("Warning Unknown Glyph"),
    FormatNamed("Warning Delete Failure"),
    FormatNamed("Warning Write Failure"),
    FormatNamed("Warning Buffer Too Small"),
    FormatNamed("Warning Stale Data"),
};
inline constexpr FormatNamedText kFormatErrorNames[] = {
    FormatNamed("Load Error"),           FormatNamed("Invalid Parameter"),  FormatNamed("Unsupported"),
    FormatNamed("Bad Buffer Size"),      FormatNamed("Buffer Too Small"),   FormatNamed("Not Ready"),
    FormatNamed("Device Error"),         FormatNamed("Write Protected"),    FormatNamed("Out of Resources"),
    FormatNamed("Volume Corrupt"),       FormatNamed("Volume Full"),        FormatNamed("No Media"),
    FormatNamed("Media changed"),        FormatNamed("Not Found"),          FormatNamed("Access Denied"),
    FormatNamed("No Response"),          FormatNamed("No mapping"),         FormatNamed("Time out"),
    FormatNamed("Not started"),          FormatNamed("Already started"),    FormatNamed("Aborted"),
    FormatNamed("ICMP Error"),           FormatNamed("TFTP Error"),         FormatNamed("Protocol Error"),
    FormatNamed("Incompatible Version"), FormatNamed("Security Violation"), FormatNamed("CRC Error"),
    FormatNamed("End of Media"),         FormatNamed("Reserved (29)"),      FormatNamed("Reserved (30)"),
    FormatNamed("End of File"),          FormatNamed("Invalid Language"),   FormatNamed("Compromised Data"),
};
static_assert(sizeof(kFormatWarningNames) / sizeof(kFormatWarningNames[0]) == 6);
static_assert(sizeof(kFormatErrorNames) / sizeof(kFormatErrorNames[0]) == 33);

inline constexpr uint64_t kFormatErrorBit = 0x8000000000000000ULL;

// Little-endian load a byte at a time: GUIDs and times may sit at any
// address inside the records that carry them.
inline uint64_t FormatLoadLittle(const uint8_t* bytes, unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Text length up to its 0, but never past a given precision: text that is
// only partly shown is only partly read.
inline uint64_t FormatNarrowLength(const FormatDirective* directive, const char* text) {
  uint64_t length = 0;
  if (directive->precisionGiven) {
    while (length < directive->precision && text[length] != 0) length++;
  } else {
    while (text[length] != 0) length++;
  }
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

// Digits are written backwards from end, most significant first in the
// result; each writer returns the first character.
inline char* FormatWriteHex(char* end, uint64_t value) {
  char* p = end;
  do {
    *--p = kFormatDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  return p;
}

// "00" to "99": two decimal digits per division.
struct FormatDigitPairs {
  char pairs[200];
};

constexpr FormatDigitPairs FormatMakeDigitPairs() {
  FormatDigitPairs table{};
  for (int i = 0; i < 100; i++) {
    table.pairs[2 * i] = static_cast<char>('0' + i / 10);
    table.pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}

inline constexpr FormatDigitPairs kFormatDigitPairs = FormatMakeDigitPairs();

// Unsigned is uint32_t whenever the value fits, which divides faster.
template <typename Unsigned>
inline char* FormatWriteDecimal(char* end, Unsigned value) {
  char* p = end;
  while (value >= 100) {
    Unsigned rest = value / 100;
    p -= 2;
    FormatCopyWord<uint16_t>(p, &kFormatDigitPairs.pairs[2 * (value - rest * 100)]);
    value = rest;
  }
  if (value >= 10) {
    p -= 2;
    FormatCopyWord<uint16_t>(p, &kFormatDigitPairs.pairs[2 * value]);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
}

// Decimal with "," between groups of three digits counted from the right.
inline char* FormatWriteGrouped(char* end, uint64_t value) {
  char* p = end;
  unsigned inGroup = 0;
  do {
    if (inGroup == 3) {
      *--p = ',';
      inGroup = 0;
    }
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    inGroup++;
  } while (value != 0);
  return p;
}

struct FormatPowersOfTen {
  uint64_t powers[20];
};

constexpr FormatPowersOfTen FormatMakePowersOfTen() {
  FormatPowersOfTen table{};
  table.powers[0] = 1;
  for (int i = 1; i < 20; i++) table.powers[i] = table.powers[i - 1] * 10;
  return table;
}

inline constexpr FormatPowersOfTen kFormatPowersOfTen = FormatMakePowersOfTen();

// From the bit length: 1233 / 4096 is just above log10(2), so guess is the
// count or one less (0 counts as 1).
inline uint64_t FormatDecimalDigits(uint64_t value) {
  uint64_t guess = ((64 - static_cast<uint64_t>(__builtin_clzll(value | 1))) * 1233) >> 12;
  return guess + ((value | 1) >= kFormatPowersOfTen.powers[guess] ? 1 : 0);
}

inline uint64_t FormatDigitCount(FormatDigitKind kind, uint64_t value) {
  if (kind == FormatDigitKind::kHex) return (67 - static_cast<uint64_t>(__builtin_clzll(value | 1))) / 4;
  uint64_t count = FormatDecimalDigits(value);
  return kind == FormatDigitKind::kGrouped ? count + (count - 1) / 3 : count;
}

// Writes the digits ending at end.
inline void FormatWriteDigits(char* end, FormatDigitKind kind, uint64_t value) {
  if (kind == FormatDigitKind::kHex) {
    FormatWriteHex(end, value);
  } else if (kind == FormatDigitKind::kGrouped) {
    FormatWriteGrouped(end, value);
  } else if (value <= UINT32_MAX) {
    FormatWriteDecimal(end, static_cast<uint32_t>(value));
  } else {
    FormatWriteDecimal(end, value);
  }
}

// Exactly digits hexadecimal digits of value at out; returns their end.
inline char* FormatPutHex(char* out, uint64_t value, uint64_t digits) {
  for (uint64_t i = digits; i != 0; i--, value >>= 4) out[i - 1] = kFormatDigits[value & 15];
  return out + digits;
}

// Decimal digits of value at out, zeros in front up to minimum digits.
inline char* FormatPutDecimal(char* out, uint32_t value, uint64_t minimum) {
  uint64_t digits = FormatDecimalDigits(value);
  if (digits < minimum) digits = minimum;
  char* first = FormatWriteDecimal(out + digits, value);
  while (first != out) *--first = '0';
  return out + digits;
}

[[gnu::always_inline]] inline FormatField FormatConvertNumber(const FormatDirective* directive,
                                                              uint64_t value, char* scratch) {
  char conversion = directive->conversion;
  bool hex = conversion == 'x' || conversion == 'X' || conversion == 'p';
  bool full = directive->longArgument || conversion == 'p';
  char prefix = 0;
  if (conversion == 'd') {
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
  if (prefix == 0 && conversion != 'p') {
    if (directive->signPrefix && conversion != 'u') {
      prefix = '+';
    } else if (directive->blankPrefix) {
      prefix = ' ';
    }
  }
  // Separators and zero fill do not mix: grouped numbers are never padded
  // with zeros and always show at least one digit.
  bool grouped = directive->separators && !hex;
  uint64_t precision = grouped ? 1 : directive->precision;
  bool zeroFill = !grouped && (directive->zeroFill || conversion == 'X' || conversion == 'p');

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
  return FormatField{scratch, length, minimum, prefix, true, false, kind, value};
}

inline FormatField FormatConvertNamed(const FormatDirective* directive, FormatNamedText named) {
  return FormatTextField(directive, named.text, named.length, directive->precision);
}

inline FormatField FormatConvertScratch(const FormatDirective* directive, char* scratch, uint64_t length) {
  return FormatTextField(directive, scratch, length, directive->precision);
}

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
  // 8-4-4-4-12 digits; the first three groups are little-endian fields.
  char* out = FormatPutHex(scratch, FormatLoadLittle(guid, 4), 8);
  *out++ = '-';
  out = FormatPutHex(out, FormatLoadLittle(guid + 4, 2), 4);
  *out++ = '-';
  out = FormatPutHex(out, FormatLoadLittle(guid + 6, 2), 4);
  for (unsigned i = 8; i < 16; i++) {
    if (i == 8 || i == 10) *out++ = '-';
    out = FormatPutHex(out, guid[i], 2);
  }
  return FormatConvertScratch(directive, scratch, static_cast<uint64_t>(out - scratch));
}

inline FormatField FormatConvertTime(const FormatDirective* directive, uint64_t value, char* scratch) {
  const uint8_t* time = reinterpret_cast<const uint8_t*>(value);
  if (time == nullptr) return FormatConvertNamed(directive, kFormatNullTime);
  static_assert(offsetof(EFI_TIME, Minute) == 5);
  // "mm/dd/yyyy  hh:mm", each part at least that many digits.
  char* out = FormatPutDecimal(scratch, time[offsetof(EFI_TIME, Month)], 2);
  *out++ = '/';
  out = FormatPutDecimal(out, time[offsetof(EFI_TIME, Day)], 2);
  *out++ = '/';
  out = FormatPutDecimal(out, static_cast<uint32_t>(FormatLoadLittle(time, 2)), 4);
  *out++ = ' ';
  *out++ = ' ';
  out = FormatPutDecimal(out, time[offsetof(EFI_TIME, Hour)], 2);
  *out++ = ':';
  out = FormatPutDecimal(out, time[offsetof(EFI_TIME, Minute)], 2);
  return FormatConvertScratch(directive, scratch, static_cast<uint64_t>(out - scratch));
}

inline FormatField FormatConvertStatus(const FormatDirective* directive, uint64_t status, char* scratch) {
  uint64_t code = status & ~kFormatErrorBit;
  if (status < 6) return FormatConvertNamed(directive, kFormatWarningNames[status]);
  if (status != code && code >= 1 && code <= 33)
    return FormatConvertNamed(directive, kFormatErrorNames[code - 1]);
  // Any other value: the eight hexadecimal digits of its low half.
  return FormatConvertScratch(
      directive, scratch,
      static_cast<uint64_t>(FormatPutHex(scratch, static_cast<uint32_t>(status), 8) - scratch));
}

// Builds the field of a parsed directive. position is on its conversion
// character and is moved past it (past both characters of a CR LF or LF CR
// pair, and not at all past the 0 ending the format).
[[gnu::always_inline]] inline FormatField FormatConvert(const FormatDirective* directive,
                                                        const char** position, FormatArguments* arguments,
                                                        char* scratch) {
  const char* at = *position;
  *position = at + 1;
  switch (directive->conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      return FormatConvertNumber(directive, FormatNextArgument(arguments), scratch);
    case 'c':
      return FormatConvertCharacter(directive, FormatNextArgument(arguments), scratch);
    case 'a':
      return FormatConvertAscii(directive, FormatNextArgument(arguments));
    case 's':
    case 'S':
      return FormatConvertWide(directive, FormatNextArgument(arguments));
    case 'g':
      return FormatConvertGuid(directive, FormatNextArgument(arguments), scratch);
    case 't':
      return FormatConvertTime(directive, FormatNextArgument(arguments), scratch);
    case 'r':
      return FormatConvertStatus(directive, FormatNextArgument(arguments), scratch);
    case '\n':
    case '\r': {
      uint64_t length;
      *position = FormatTakeLineBreak(at, &length);
      return FormatTextField(directive, kFormatLineBreak, length, directive->precision);
    }
    case 0:
      // The format ended inside the directive: nothing to show but its
      // width, and the 0 stays for the main loop to stop at.
      *position = at;
      return FormatField{at, 0, 0, 0, false, false, FormatDigitKind::kHex, 0};
    default:
      return FormatTextField(directive, at, 1, directive->precision);
  }
}

// The one layout of every field: width blanks, the minimum, the text.
[[gnu::always_inline]] inline void FormatWriteField(FormatWriter* writer, const FormatDirective* directive,
                                                    const FormatField* field, char* scratch) {
  uint64_t length = field->length + (field->prefix != 0 ? 1 : 0);
  uint64_t filled = field->minimum > length ? field->minimum : length;
  uint64_t blanks = directive->widthGiven && directive->width > filled ? directive->width - filled : 0;
  if (blanks != 0 && !directive->leftJustify) FormatPad(writer, ' ', blanks);
  if (field->prefix != 0) FormatPut(writer, field->prefix);
  if (filled != length) FormatPad(writer, field->number ? '0' : ' ', filled - length);
  if (field->number) {
    // Digits written into scratch and read back as words would wait for
    // the stores; straight into the buffer they need no copy at all.
    if (field->length <= FormatRoom(writer)) {
      writer->position += field->length;
      if (field->length != 0) FormatWriteDigits(writer->position, field->kind, field->value);
    } else {
      FormatWriteDigits(scratch + kFormatScratchSize, field->kind, field->value);
      FormatWrite(writer, scratch + kFormatScratchSize - field->length, field->length);
    }
  } else if (field->wide) {
    FormatWriteWide(writer, reinterpret_cast<const uint8_t*>(field->text), field->length);
  } else {
    FormatWrite(writer, field->text, field->length);
  }
  if (blanks != 0 && directive->leftJustify) FormatPad(writer, ' ', blanks);
}
