/*
 * Formats a line into a fixed stack buffer, widens it to 16-bit characters and sends it through
 * the system table's console protocol. ConsoleInit must return true before the first Print or
 * Check, since neither tests the pointer.
 */
#include "e2e/console.h"

#include <stdarg.h>

#include "format/format.h"

namespace {

// The console output protocol, as far as these applications use it.
struct SimpleTextOutput {
  // Not called here; the slot keeps OutputString at its place in the protocol.
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(SimpleTextOutput* This, const CHAR16* String);
};

SimpleTextOutput* gConOut;
unsigned gPassed;
unsigned gFailed;

}  // namespace

bool ConsoleInit(EFI_SYSTEM_TABLE* systemTable) {
  gConOut = static_cast<SimpleTextOutput*>(systemTable->ConOut);
  return gConOut != nullptr;
}

void Print(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const uint64_t length = FormatAscii(text, sizeof text, format, args);
  va_end(args);
  CHAR16 wide[sizeof text];
  // Through uint8_t, so that a byte such as 0xE9 widens to 0x00E9 and not, sign-extended, to
  // 0xFFE9.
  for (uint64_t i = 0; i < length; i++) wide[i] = static_cast<uint8_t>(text[i]);
  wide[length] = 0;
  gConOut->OutputString(gConOut, wide);
}

void Check(const char* name, bool ok, const char* format, uint64_t a, uint64_t b) {
  char detail[160];
  FormatAsciiVariadic(detail, sizeof detail, format, a, b);
  // The detail goes in as an argument, so a percent sign in it is not taken as a format directive.
  Print("CHECK %a %a %a\n", name, ok ? "PASS" : "FAIL", detail);
  (ok ? gPassed : gFailed)++;
}

unsigned ChecksPassed() { return gPassed; }
unsigned ChecksFailed() { return gFailed; }
