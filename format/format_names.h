// The fixed texts of the formatted text engine and the texts it builds in
// its scratch space: UEFI status names, the null-pointer texts, and the
// text of a GUID, a UEFI time and an unnamed status value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/uefi.h"
#include "format/format.h"
#include "format/format_digits.h"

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

// The name of a status value, or null when it has none.
inline const FormatNamedText* FormatStatusName(uint64_t status) {
  uint64_t code = status & ~kEfiErrorBit;
  if (status < 6) return &kFormatWarningNames[status];
  if (status != code && code >= 1 && code <= 33) return &kFormatErrorNames[code - 1];
  return nullptr;
}

// Little-endian load a byte at a time: GUIDs and times may sit at any
// address inside the records that carry them.
inline uint64_t FormatLoadLittle(const uint8_t* bytes, unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// The texts below go into the scratch space and return their length.

// 8-4-4-4-12 digits; the first three groups are little-endian fields.
inline uint64_t FormatGuidText(char* scratch, const uint8_t* guid) {
  char* out = FormatPutHex(scratch, FormatLoadLittle(guid, 4), 8);
  *out++ = '-';
  out = FormatPutHex(out, FormatLoadLittle(guid + 4, 2), 4);
  *out++ = '-';
  out = FormatPutHex(out, FormatLoadLittle(guid + 6, 2), 4);
  for (unsigned i = 8; i < 16; i++) {
    if (i == 8 || i == 10) *out++ = '-';
    out = FormatPutHex(out, guid[i], 2);
  }
  return static_cast<uint64_t>(out - scratch);
}

// "mm/dd/yyyy  hh:mm", each part at least that many digits.
inline uint64_t FormatTimeText(char* scratch, const uint8_t* time) {
  static_assert(offsetof(EFI_TIME, Minute) == 5);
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
  return static_cast<uint64_t>(out - scratch);
}

// A status without a name: the eight hexadecimal digits of its low half.
inline uint64_t FormatStatusValueText(char* scratch, uint64_t status) {
  return static_cast<uint64_t>(FormatPutHex(scratch, static_cast<uint32_t>(status), 8) - scratch);
}
