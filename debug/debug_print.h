// Debug print: one message formatted once and handed to every supported sink
// whose level filter shares a bit with the message's level.
#pragma once

#include <stdarg.h>

#include "base/uefi.h"

inline constexpr uint64_t kDebugLevelS3Save = 0x4000000000000ULL;
inline constexpr uint64_t kDebugLevelCoproc = 0x80000000ULL;
inline constexpr uint64_t kDebugLevelFabric = 0x400ULL;

struct DebugSink {
  BOOLEAN (*IsSupported)(void);
  void (*Init)(void);
  void (*GetFilter)(uint64_t* filter);
  void (*Print)(const char* text, uint64_t length);
};

extern "C" {

extern const DebugSink* const DebugSinkList[];

void DebugPrint(uint64_t level, const char* format, ...);
void DebugPrintList(uint64_t level, const char* format, va_list arguments);
EFI_STATUS DebugPrintConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN AnySinkSupported(const DebugSink* const* list);

}  // extern "C"
