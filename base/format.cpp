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

}  // namespace

extern "C" {

uint64_t FormatAscii(char* buffer, uint64_t bufferSize, const char* format, va_list arguments) {
  if (buffer == nullptr || format == nullptr || bufferSize == 0 || bufferSize > kFormatMaxSize) return 0;
  // The count gives up after kFormatMaxSize characters.
  FormatScan scan = FormatScanText(format, kFormatMaxSize);
  if (scan.length > kFormatMaxSize) return 0;

  FormatArguments cursor;
  va_copy(cursor.list, arguments);
  char scratch[kFormatScratchSize];
  FormatWriter writer{buffer, buffer + bufferSize - 1};
  const char* position = format;
  const char* end = format + scan.length;
  const char* stop = format + scan.plain;
  // From here on every read stays below end, so plain runs go by words.
  for (;;) {
    if (stop != position) FormatWrite(&writer, position, static_cast<uint64_t>(stop - position));
    position = stop;
    if (position == end || writer.position == writer.last) break;
    char c = *position;
    if (c == '%') {
      position = FormatOneDirective(&writer, position, &cursor, scratch);
    } else if (c == '\n' || c == '\r') {
      uint64_t breakLength;
      position = FormatTakeLineBreak(position, &breakLength);
      FormatWrite(&writer, kFormatLineBreak, breakLength);
    } else {
      FormatPut(&writer, c);
      position++;
    }
    stop = FormatFindStop(position, end, format);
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
