// The output end of the formatted text engine. The writer is the one place
// that knows where the buffer ends: every character goes through it, and
// whatever does not fit is dropped here, mid-directive or not. It also lays
// out each field: the blanks of the width, the number prefix and its zeros
// (or blanks up to the field's minimum), the text, then the blanks of a
// left-justified field.
#pragma once

#include <stdint.h>

#include "base/unaligned.h"
#include "format/format_digits.h"
#include "format/format_inline.h"

struct FormatWriter {
  char* position;
  // The last position of the buffer, kept for the terminating 0.
  char* last;
};

// A writer over the bufferSize characters at buffer, at least one.
inline FormatWriter FormatWriterOver(char* buffer, uint64_t bufferSize) {
  return FormatWriter{buffer, buffer + bufferSize - 1};
}

// Ends the text written from buffer on with its 0, which always has its
// place, and returns the number of characters before it.
inline uint64_t FormatFinish(FormatWriter* writer, const char* buffer) {
  *writer->position = 0;
  return static_cast<uint64_t>(writer->position - buffer);
}

FORMAT_SMALL inline uint64_t FormatRoom(const FormatWriter* writer) {
  return static_cast<uint64_t>(writer->last - writer->position);
}

FORMAT_SMALL inline bool FormatFull(const FormatWriter* writer) { return writer->position == writer->last; }

FORMAT_SMALL inline void FormatPut(FormatWriter* writer, char c) {
  if (writer->position < writer->last) *writer->position++ = c;
}

// Copies of up to seven characters take two overlapping loads and stores of
// the largest width that fits; longer ones whole words and one last word
// that may overlap the one before it.
template <typename Word>
inline void FormatCopyWord(char* out, const char* text) {
  StoreUnaligned(out, LoadUnaligned<Word>(text));
}

FORMAT_SMALL inline void FormatCopyInline(char* out, const char* text, uint64_t length) {
  if (length >= 8) {
    for (uint64_t i = 0; i + 8 < length; i += 8) FormatCopyWord<uint64_t>(out + i, text + i);
    FormatCopyWord<uint64_t>(out + length - 8, text + length - 8);
  } else if (length >= 4) {
    FormatCopyWord<uint32_t>(out, text);
    FormatCopyWord<uint32_t>(out + length - 4, text + length - 4);
  } else if (length >= 2) {
    FormatCopyWord<uint16_t>(out, text);
    FormatCopyWord<uint16_t>(out + length - 2, text + length - 2);
  } else if (length == 1) {
    out[0] = text[0];
  }
}

// The same as a function of its own, for the places that need not be fast.
inline void FormatCopy(char* out, const char* text, uint64_t length) { FormatCopyInline(out, text, length); }

// count copies of c at out, stored as FormatCopy stores.
inline void FormatFill(char* out, char c, uint64_t count) {
  uint64_t fill = 0x0101010101010101ULL * static_cast<uint8_t>(c);
  if (count >= 8) {
    for (uint64_t i = 0; i + 8 < count; i += 8) StoreUnaligned(out + i, fill);
    StoreUnaligned(out + count - 8, fill);
  } else if (count >= 4) {
    StoreUnaligned(out, static_cast<uint32_t>(fill));
    StoreUnaligned(out + count - 4, static_cast<uint32_t>(fill));
  } else if (count >= 2) {
    StoreUnaligned(out, static_cast<uint16_t>(fill));
    StoreUnaligned(out + count - 2, static_cast<uint16_t>(fill));
  } else if (count == 1) {
    out[0] = c;
  }
}

FORMAT_SMALL inline void FormatWriteInline(FormatWriter* writer, const char* text, uint64_t length) {
  uint64_t room = FormatRoom(writer);
  if (length > room) length = room;
  FormatCopyInline(writer->position, text, length);
  writer->position += length;
}

inline void FormatWrite(FormatWriter* writer, const char* text, uint64_t length) {
  FormatWriteInline(writer, text, length);
}

// The first length characters of CR LF (length 1 or 2). With room for both
// they go in one store: a lone CR then leaves its LF in the next position,
// which the next character or the terminating 0 overwrites.
inline void FormatWriteLineBreak(FormatWriter* writer, uint64_t length) {
  if (FormatRoom(writer) >= 2) {
    StoreUnaligned(writer->position, static_cast<uint16_t>('\r' | '\n' << 8));
    writer->position += length;
  } else {
    FormatPut(writer, '\r');
  }
}

// 16-bit text, each unit written as its low byte. The units are read a byte
// at a time, so text at an odd address is read correctly too.
inline void FormatWriteWide(FormatWriter* writer, const uint8_t* text, uint64_t length) {
  uint64_t room = FormatRoom(writer);
  if (length > room) length = room;
  char* out = writer->position;
  for (uint64_t i = 0; i < length; i++) out[i] = static_cast<char>(text[2 * i]);
  writer->position = out + length;
}

// 16-bit text up to its 16-bit 0, counted and copied in one pass: the units
// past what fits are never read.
inline void FormatWriteWideString(FormatWriter* writer, const uint8_t* text) {
  char* out = writer->position;
  for (; out < writer->last && (text[0] | text[1]) != 0; text += 2) *out++ = static_cast<char>(text[0]);
  writer->position = out;
}

inline void FormatPad(FormatWriter* writer, char c, uint64_t count) {
  uint64_t room = FormatRoom(writer);
  if (count > room) count = room;
  FormatFill(writer->position, c, count);
  writer->position += count;
}

// The length digits of value. When they all fit they go straight into the
// buffer (digits written into scratch and read back as words would wait for
// the stores); a number that is cut is written into scratch and copied as
// far as it fits.
[[gnu::always_inline]] inline void FormatWriteNumber(FormatWriter* writer, FormatDigitKind kind,
                                                     uint64_t value, uint64_t length, char* scratch) {
  if (length == 0) return;
  if (length <= FormatRoom(writer)) {
    writer->position += length;
    FormatWriteDigits(writer->position, kind, value);
  } else {
    FormatWriteDigits(scratch + kFormatScratchSize, kind, value);
    FormatWrite(writer, scratch + kFormatScratchSize - length, length);
  }
}

// What a converter hands to the writer.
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
  // Numbers only: the digits, written from value in the form kind says.
  FormatDigitKind kind;
  uint64_t value;
};

// The width part of a directive.
struct FormatLayout {
  bool widthGiven;
  bool leftJustify;
  uint64_t width;
};

// The text of a field, written unchecked at out.
[[gnu::always_inline]] inline void FormatPutText(char* out, const FormatField* field) {
  if (field->number) {
    // No digits at all for 0 with precision 0.
    if (field->length != 0) FormatWriteDigits(out + field->length, field->kind, field->value);
  } else if (field->wide) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(field->text);
    for (uint64_t i = 0; i < field->length; i++) out[i] = static_cast<char>(text[2 * i]);
  } else {
    FormatCopy(out, field->text, field->length);
  }
}

// A field that does not fit whole, written piece by piece, each piece cut
// to the room left; rare (the end of the buffer), so one copy serves every
// conversion.
[[gnu::noinline, gnu::cold]] inline void FormatWriteFieldCut(FormatWriter* writer, const FormatLayout* layout,
                                                             const FormatField* field, char* scratch,
                                                             uint64_t length, uint64_t filled,
                                                             uint64_t blanks) {
  char fill = field->number ? '0' : ' ';
  if (blanks != 0 && !layout->leftJustify) FormatPad(writer, ' ', blanks);
  if (field->prefix != 0) FormatPut(writer, field->prefix);
  if (filled != length) FormatPad(writer, fill, filled - length);
  if (field->number) {
    FormatWriteNumber(writer, field->kind, field->value, field->length, scratch);
  } else if (field->wide) {
    FormatWriteWide(writer, reinterpret_cast<const uint8_t*>(field->text), field->length);
  } else {
    FormatWrite(writer, field->text, field->length);
  }
  if (blanks != 0 && layout->leftJustify) FormatPad(writer, ' ', blanks);
}

// The one layout of every field: width blanks, the minimum, the text. A
// field that fits whole is written without a further look at the room; one
// that does not is written piece by piece, each piece cut to the room left.
[[gnu::always_inline]] inline void FormatWriteField(FormatWriter* writer, FormatLayout layout,
                                                    const FormatField* field, char* scratch) {
  uint64_t length = field->length + (field->prefix != 0 ? 1 : 0);
  uint64_t filled = field->minimum > length ? field->minimum : length;
  uint64_t blanks = layout.widthGiven && layout.width > filled ? layout.width - filled : 0;
  char fill = field->number ? '0' : ' ';
  if (filled + blanks <= FormatRoom(writer) && filled + blanks >= filled) {
    char* out = writer->position;
    writer->position = out + filled + blanks;
    if (blanks != 0 && !layout.leftJustify) {
      FormatFill(out, ' ', blanks);
      out += blanks;
    }
    if (field->prefix != 0) *out++ = field->prefix;
    if (filled != length) {
      FormatFill(out, fill, filled - length);
      out += filled - length;
    }
    FormatPutText(out, field);
    if (blanks != 0 && layout.leftJustify) FormatFill(out + field->length, ' ', blanks);
    return;
  }
  FormatWriteFieldCut(writer, &layout, field, scratch, length, filled, blanks);
}
