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

inline bool FormatIsDigit(char c) { return c >= '0' && c <= '9'; }

// position is on the "%"; the text behind it ends at the format's 0 at the
// latest, and each character looked at here is read only once the one
// before it was found not to be the 0, so every read is inside the format.
// The plain forms have their own copies of the pipeline. Next most common
// is a width of one or two digits after at most one "-" or "0", ending in a
// conversion character (which the parser would stop at as well): its record
// is the one the parser would make, so it skips only the parser and shares
// the general copy of converter and layout with everything else.
inline const char* FormatDirectiveAt(FormatWriter* writer, const char* position, FormatArguments* arguments,
                                     char* scratch) {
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
  } else {
    at = FormatParseDirective(position + 1, &directive, arguments);
  }
  FormatField field = FormatConvert(&directive, &at, arguments, scratch);
  FormatWriteField(writer, FormatLayoutOf(&directive), &field, scratch);
  return at;
}

// The first stop at or after position. A directive may have taken noted
// stops with it ("%%", a line break as conversion); those are passed over.
inline const char* FormatNextStop(const FormatScan* scan, uint32_t* next, const char* format,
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

}  // namespace

extern "C" {

uint64_t FormatAscii(char* buffer, uint64_t bufferSize, const char* format, va_list arguments) {
  if (buffer == nullptr || format == nullptr || bufferSize == 0 || bufferSize > kFormatMaxSize) return 0;
  // The count gives up after kFormatMaxSize characters.
  FormatScan scan;
  FormatScanText(format, kFormatMaxSize, &scan);
  if (scan.length > kFormatMaxSize) return 0;

  FormatArguments cursor;
  va_copy(cursor.list, arguments);
  char scratch[kFormatScratchSize];
  FormatWriter writer = FormatWriterOver(buffer, bufferSize);
  const char* position = format;
  const char* end = format + scan.length;
  uint32_t nextStop = 0;
  const char* stop = FormatNextStop(&scan, &nextStop, format, format, end);
  // From here on every read stays below end, so plain runs go by words.
  for (;;) {
    if (stop != position) FormatWrite(&writer, position, static_cast<uint64_t>(stop - position));
    position = stop;
    if (position == end || FormatFull(&writer)) break;
    char c = *position;
    if (c == '%') {
      position = FormatDirectiveAt(&writer, position, &cursor, scratch);
    } else if (c == '\n' || c == '\r') {
      uint64_t breakLength;
      position = FormatTakeLineBreak(position, &breakLength);
      FormatWrite(&writer, kFormatLineBreak, breakLength);
    } else {
      FormatPut(&writer, c);
      position++;
    }
    stop = FormatNextStop(&scan, &nextStop, format, position, end);
  }
  va_end(cursor.list);
  return FormatFinish(&writer, buffer);
}

uint64_t FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  uint64_t length = FormatAscii(buffer, bufferSize, format, arguments);
  va_end(arguments);
  return length;
}

}  // extern "C"
