// The formatted text engine's entry points and main loop: plain runs are
// copied whole, line breaks become CR LF, and each "%" goes through the
// pipeline parser -> converter -> field layout, all writing through one
// writer that owns the end of the buffer.
#include "format/format.h"

#include "format/format_convert.h"
#include "format/format_parse.h"
#include "format/format_scan.h"
#include "format/format_writer.h"

namespace {

// The common directive: "%" right before its conversion, or before "l" and
// the conversion. The directive is then a constant, so each conversion here
// gets its own copy of converter and layout with the flag tests folded away
// and no parser loop in front. A character and a 16-bit string need no
// layout at all and go straight to the writer. Without a width "X" is the
// same directive as "x": it differs only in filling with zeros, and the
// digits are upper-case either way.
template <FormatConversion Conversion>
[[gnu::always_inline]] inline const char* FormatPlainDirective(FormatWriter* writer, const char* position,
                                                               bool longArgument, FormatArguments* arguments,
                                                               char* scratch) {
  if constexpr (Conversion == FormatConversion::kCharacter) {
    // The character is the low 16 bits and shows as its low byte, which may
    // be 0; only the character 0 itself shows as the field's one blank.
    uint64_t c = FormatNextArgument(arguments) & 0xFFFF;
    FormatPut(writer, c != 0 ? static_cast<char>(c) : ' ');
    return position + 1;
  } else if constexpr (Conversion == FormatConversion::kWide) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(FormatNextArgument(arguments));
    if (text == nullptr) {
      FormatWrite(writer, kFormatNullString.text, kFormatNullString.length);
    } else {
      FormatWriteWideString(writer, text);
    }
    return position + 1;
  } else {
    FormatDirective directive = kFormatPlainDirective;
    directive.longArgument = longArgument;
    FormatField field = FormatConvertAs(Conversion, &directive, &position, arguments, scratch);
    FormatWriteField(writer, FormatLayoutOf(&directive), &field, scratch);
    return position;
  }
}

// A directive with a width and at most a "-" or "0" in front of it, whose
// conversion is one of the common ones: its own copy of converter and
// layout, with every other flag test folded away. "X" is "x" with zero
// fill.
template <FormatConversion Conversion>
[[gnu::always_inline]] inline const char* FormatWidthDirective(FormatWriter* writer, const char* position,
                                                               FormatDirective directive,
                                                               FormatArguments* arguments, char* scratch) {
  FormatField field = FormatConvertAs(Conversion, &directive, &position, arguments, scratch);
  FormatWriteField(writer, FormatLayoutOf(&directive), &field, scratch);
  return position;
}

inline bool FormatIsDigit(char c) { return c >= '0' && c <= '9'; }

// position is on the "%"; the text behind it ends at the format's 0 at the
// latest, and each character looked at here is read only once the one
// before it was found not to be the 0, so every read is inside the format.
// The plain forms have their own copies of the pipeline. Next most common
// is a width of one or two digits after at most one "-" or "0", ending in a
// conversion character (which the parser would stop at as well): its record
// is the one the parser would make, so it skips only the parser and shares
// the general copy of converter and layout with everything else.
[[gnu::always_inline]] inline const char* FormatDirectiveAt(FormatWriter* writer, const char* position,
                                                            FormatArguments* arguments, char* scratch) {
  const char* at = position + 1;
  bool longArgument = (*at | 0x20) == 'l';
  if (longArgument) at++;
  switch (*at) {
    case FormatCharacterOf(FormatConversion::kHex):
    case FormatCharacterOf(FormatConversion::kHexZeroFill):
      return FormatPlainDirective<FormatConversion::kHex>(writer, at, longArgument, arguments, scratch);
    case FormatCharacterOf(FormatConversion::kSigned):
      return FormatPlainDirective<FormatConversion::kSigned>(writer, at, longArgument, arguments, scratch);
    case FormatCharacterOf(FormatConversion::kUnsigned):
      return FormatPlainDirective<FormatConversion::kUnsigned>(writer, at, longArgument, arguments, scratch);
    case FormatCharacterOf(FormatConversion::kAscii):
      return FormatPlainDirective<FormatConversion::kAscii>(writer, at, longArgument, arguments, scratch);
    case FormatCharacterOf(FormatConversion::kCharacter):
      return FormatPlainDirective<FormatConversion::kCharacter>(writer, at, longArgument, arguments, scratch);
    case FormatCharacterOf(FormatConversion::kWide, 0):
    case FormatCharacterOf(FormatConversion::kWide, 1):
      return FormatPlainDirective<FormatConversion::kWide>(writer, at, longArgument, arguments, scratch);
    case '%':
      // The character itself, with no width to lay out.
      FormatPut(writer, '%');
      return at + 1;
    default:
      break;
  }
  at = position + 1;
  char flag = *at;
  if (flag == '-' || flag == '0') {
    at++;
  } else {
    flag = 0;
  }
  uint64_t width = 0;
  if (FormatIsDigit(*at) && *at != '0') {
    width = static_cast<uint64_t>(*at++ - '0');
    if (FormatIsDigit(*at)) width = width * 10 + static_cast<uint64_t>(*at++ - '0');
  }
  longArgument = (*at | 0x20) == 'l';
  if (longArgument) at++;
  FormatDirective directive = kFormatPlainDirective;
  if (width != 0 && FormatConversionOf(*at) != FormatConversion::kOther) {
    directive.leftJustify = flag == '-';
    directive.zeroFill = flag == '0';
    directive.longArgument = longArgument;
    directive.widthGiven = true;
    directive.width = width;
    directive.conversion = *at;
    switch (*at) {
      case FormatCharacterOf(FormatConversion::kHexZeroFill):
        directive.zeroFill = true;
        [[fallthrough]];
      case FormatCharacterOf(FormatConversion::kHex):
        return FormatWidthDirective<FormatConversion::kHex>(writer, at, directive, arguments, scratch);
      case FormatCharacterOf(FormatConversion::kSigned):
        return FormatWidthDirective<FormatConversion::kSigned>(writer, at, directive, arguments, scratch);
      case FormatCharacterOf(FormatConversion::kUnsigned):
        return FormatWidthDirective<FormatConversion::kUnsigned>(writer, at, directive, arguments, scratch);
      case FormatCharacterOf(FormatConversion::kAscii):
        return FormatWidthDirective<FormatConversion::kAscii>(writer, at, directive, arguments, scratch);
      default:
        break;
    }
  } else {
    at = FormatParseDirective(position + 1, &directive, arguments);
  }
  FormatField field = FormatConvert(&directive, &at, arguments, scratch);
  FormatWriteField(writer, FormatLayoutOf(&directive), &field, scratch);
  return at;
}

// The first stop at or after position. A directive may have taken noted
// stops with it ("%%", a line break as conversion); those are passed over.
FORMAT_SMALL inline const char* FormatNextStop(const FormatScan* scan, uint32_t* next, const char* format,
                                               const char* position, const char* end) {
  for (uint32_t i = *next; i < scan->stopCount; i++) {
    const char* stop = format + scan->stops[i];
    if (stop >= position) {
      *next = i + 1;
      return stop;
    }
  }
  *next = scan->stopCount;
  return scan->complete ? end : FormatFindStop(position, end, format);
}

// The engine itself, once for both entry points: the arguments come in a
// cursor that the entry point has started.
[[gnu::noinline]] uint64_t FormatRun(char* buffer, uint64_t bufferSize, const char* format,
                                     FormatArguments* cursor) {
  // The count gives up after kFormatMaxSize characters.
  FormatScan scan;
  FormatScanText(format, kFormatMaxSize, &scan);
  if (scan.length > kFormatMaxSize) return 0;

  char scratch[kFormatScratchSize];
  FormatWriter writer = FormatWriterOver(buffer, bufferSize);
  const char* position = format;
  const char* end = format + scan.length;
  uint32_t nextStop = 0;
  const char* stop = FormatNextStop(&scan, &nextStop, format, format, end);
  // From here on every read stays below end, so plain runs go by words.
  for (;;) {
    if (stop != position) FormatWriteInline(&writer, position, static_cast<uint64_t>(stop - position));
    position = stop;
    if (position == end || FormatFull(&writer)) break;
    char c = *position;
    if (c == '\n' && position[1] != '\r') {
      // The common line break first.
      FormatWriteLineBreak(&writer, 2);
      position++;
    } else if (c == '%') {
      position = FormatDirectiveAt(&writer, position, cursor, scratch);
    } else if (c == '\n' || c == '\r') {
      uint64_t breakLength;
      position = FormatTakeLineBreak(position, &breakLength);
      FormatWriteLineBreak(&writer, breakLength);
    } else {
      FormatPut(&writer, c);
      position++;
    }
    stop = FormatNextStop(&scan, &nextStop, format, position, end);
  }
  return FormatFinish(&writer, buffer);
}

bool FormatRefused(const char* buffer, uint64_t bufferSize, const char* format) {
  return buffer == nullptr || format == nullptr || bufferSize == 0 || bufferSize > kFormatMaxSize;
}

}  // namespace

extern "C" {

uint64_t FormatAscii(char* buffer, uint64_t bufferSize, const char* format, va_list arguments) {
  if (FormatRefused(buffer, bufferSize, format)) return 0;
  FormatArguments cursor;
  va_copy(cursor.list, arguments);
  uint64_t length = FormatRun(buffer, bufferSize, format, &cursor);
  va_end(cursor.list);
  return length;
}

// Starts its own cursor rather than copying a list: a copy made right after
// va_start reads back the list's fields in wider loads than they were
// stored with, and waits for the stores to reach the cache.
uint64_t FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...) {
  if (FormatRefused(buffer, bufferSize, format)) return 0;
  FormatArguments cursor;
  va_start(cursor.list, format);
  uint64_t length = FormatRun(buffer, bufferSize, format, &cursor);
  va_end(cursor.list);
  return length;
}

}  // extern "C"
