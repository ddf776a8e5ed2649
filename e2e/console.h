// Console lines of the test applications (hstidump.efi, sbloader.efi, selftest.efi): text
// on the firmware's console output, and "CHECK <name> PASS|FAIL <detail>"
// lines that e2e/run.sh reads from the serial log.
#pragma once

#include "base/uefi.h"

// Takes the console from the system table; false when there is none.
bool ConsoleInit(EFI_SYSTEM_TABLE* systemTable);

// One formatted line (the driver's formatter; it turns LF into CR LF).
void Print(const char* format, ...);

// Prints a CHECK line and counts it.
void Check(const char* name, bool ok, const char* format = "", uint64_t a = 0, uint64_t b = 0);

unsigned ChecksPassed();
unsigned ChecksFailed();
