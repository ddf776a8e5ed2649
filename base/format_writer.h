// The output end of the formatted text engine. The writer is the one place
// that knows where the buffer ends: every character goes through it, and
// whatever does not fit is dropped here, mid-directive or not.
#pragma once

#include <stdint.h>

#include "base/format_scan.h"

struct FormatWriter {
  char* position;
  // The last position of the buffer, kept for the terminating 0.
  char* last;
};

inline uint64_t FormatRoom(const FormatWriter* writer) {
  return static_cast<uint64_t>(writer->last - writer->position);
}

inline void FormatPut(FormatWriter* writer, char c) {
  if (writer->position < writer->last) *writer->position++ = c;
}

// Copies of up to seven characters take two overlapping loads and stores of
// the largest width that fits; longer ones whole words and one last word
// that may overlap the one before it.
template <typename Word>
inline void FormatCopyWord(char* out, const char* text) {
  Word word;
  __builtin_memcpy(&word, text, sizeof word);
  __builtin_memcpy(out, &word, sizeof word);
}

inline void FormatCopy(char* out, const char* text, uint64_t length) {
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

inline void FormatWrite(FormatWriter* writer, const char* text, uint64_t length) {
  uint64_t room = FormatRoom(writer);
  if (length > room) length = room;
  FormatCopy(writer->position, text, length);
  writer->position += length;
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

inline void FormatPad(FormatWriter* writer, char c, uint64_t count) {
  uint64_t room = FormatRoom(writer);
  if (count > room) count = room;
  char* out = writer->position;
  uint64_t i = 0;
  for (uint64_t fill = kFormatOnes * static_cast<uint8_t>(c); i + 8 <= count; i += 8) {
    __builtin_memcpy(out + i, &fill, sizeof fill);
  }
  for (; i < count; i++) out[i] = c;
  writer->position = out + count;
}
