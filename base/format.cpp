// The formatted text engine's entry points and main loop: plain runs are
// copied whole, line breaks become CR LF, and each "%" goes through the
// pipeline parser -> converter -> field layout, all writing through one
// writer that owns the end of the buffer.
#include "base/format.h"

#include "base/format_convert.h"
#include "base/format_parse.h"
#include "base/format_scan.h"
#include "base/format_writer.h"

namespace {

// One directive through the whole pipeline; position is on its "%".
[[gnu::always_inline]] inline const char* FormatOneDirective(FormatWriter* writer, const char* position,
                                                             FormatArguments* arguments, char* scratch) {
  FormatDirective directive;
  position = FormatParseDirective(position + 1, &directive, arguments);
  FormatField field = FormatConvert(&directive, &position, arguments, scratch);
  FormatWriteField(writer, &directive, &field, scratch);
  return position;
}

// The common directive: "%" right before its conversion, or before "l" and
// the conversion. The directive is then a constant, so each conversion here
// gets its own copy of converter and layout with the flag tests folded away
// and no parser loop in front.
template <char Conversion>
[[gnu::always_inline]] inline const char* FormatPlainDirective(FormatWriter* writer, const char* position,
                                                               bool longArgument, FormatArguments* arguments,
                                                               char* scratch) {
  FormatDirective directive = kFormatPlainDirective;
  directive.longArgument = longArgument;
  directive.conversion = Conversion;
  FormatField field = FormatConvert(&directive, &position, arguments, scratch);
  FormatWriteField(writer, &directive, &field, scratch);
  return position;
}

// position is on the "%"; the text behind it ends at the format's 0 at the
// latest, so the two characters looked at here are inside the format.
inline const char* FormatDirectiveAt(FormatWriter* writer, const char* position, FormatArguments* arguments,
                                     char* scratch) {
  const char* at = position + 1;
  bool longArgument = (*at | 0x20) == 'l';
  if (longArgument) at++;
  switch (*at) {
    case 'x':
      return FormatPlainDirective<'x'>(writer, at, longArgument, arguments, scratch);
    case 'X':
      return FormatPlainDirective<'X'>(writer, at, longArgument, arguments, scratch);
    case 'd':
      return FormatPlainDirective<'d'>(writer, at, longArgument, arguments, scratch);
    case 'u':
      return FormatPlainDirective<'u'>(writer, at, longArgument, arguments, scratch);
    case 'a':
      return FormatPlainDirective<'a'>(writer, at, longArgument, arguments, scratch);
    case 'c':
      return FormatPlainDirective<'c'>(writer, at, longArgument, arguments, scratch);
    case 's':
      return FormatPlainDirective<'s'>(writer, at, longArgument, arguments, scratch);
    default:
      return FormatOneDirective(writer, position, arguments, scratch);
  }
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
  FormatWriter writer{buffer, buffer + bufferSize - 1};
  const char* position = format;
  const char* end = format + scan.length;
  uint32_t nextStop = 0;
  const char* stop = FormatNextStop(&scan, &nextStop, format, format, end);
  // From here on every read stays below end, so plain runs go by words.
  for (;;) {
    if (stop != position) FormatWrite(&writer, position, static_cast<uint64_t>(stop - position));
    position = stop;
    if (position == end || writer.position == writer.last) break;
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
  *writer.position = 0;
  return static_cast<uint64_t>(writer.position - buffer);
}

uint64_t FormatAsciiVariadic(char* buffer, uint64_t bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  uint64_t length = FormatAscii(buffer, bufferSize, format, arguments);
  va_end(arguments);
  return length;
}

}  // extern "C"
