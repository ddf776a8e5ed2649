// Images loaded from the drive a boot application was started from, with
// LoadImage and StartImage, as a platform's boot manager or a loader would
// (sbloader.efi, and fvloader_secure.efi under Secure Boot). Each step
// prints what the firmware answered and a CHECK line.
#pragma once

#include "base/uefi.h"

// Finds the device path of the drive `self` was loaded from; call first.
EFI_STATUS LoaderInit(EFI_HANDLE self, EFI_SYSTEM_TABLE* systemTable);

// Loads `name` from that drive without starting it; *image is null when
// LoadImage refuses it.
EFI_STATUS LoadFromDrive(const char* name, EFI_HANDLE* image);

// Loads and starts an image that must be taken: both steps must succeed
// (a driver stays resident, an application has returned by then).
void LoadAndStart(const char* check, const char* name);

// An image that fails verification: LoadImage must refuse it, without an
// image handle (EFI_ACCESS_DENIED, as OVMF's Secure Boot build answers).
void Refused(const char* check, const char* name);

// Prints "<application>: end, N passed, N failed" and powers the machine off.
void Shutdown(const char* application);
