// Debug print: one message formatted once and handed to every supported sink
// whose level filter shares a bit with the message's level.
#pragma once

#include <stdarg.h>

#include "base/uefi.h"
#include "debug/debug_config.h"
#include "debug/debug_sink.h"

inline constexpr uint64_t kDebugLevelS3Save = 0x4000000000000ULL;
inline constexpr uint64_t kDebugLevelCoproc = 0x80000000ULL;
inline constexpr uint64_t kDebugLevelFabric = 0x400ULL;

// The message buffer of one call, its terminating zero included.
inline constexpr uint64_t kDebugMessageSize = 512;
// Entries a sink table may hold before its null entry.
inline constexpr unsigned kDebugMaxSinks = 255;

extern "C" {

// PortSink, DebuggerSink, SerialSink, SerialFifoSink, then null.
extern const DebugSink* const DebugSinkList[];

void DebugPrint(uint64_t level, const char* format, ...);
void DebugPrintList(uint64_t level, const char* format, va_list arguments);
[[nodiscard]] EFI_STATUS DebugPrintConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Asks every entry up to the null one (a null list has none).
[[nodiscard]] BOOLEAN AnySinkSupported(const DebugSink* const* list);

// The work of DebugPrintList and DebugPrintConstructor on any null-ended sink
// table, whatever PcdDebugPrintEnable says. A table without its null entry
// ends after kDebugMaxSinks entries.
void DebugPrintToSinks(const DebugSink* const* list, uint64_t level, const char* format, va_list arguments);
void DebugInitSinks(const DebugSink* const* list);

}  // extern "C"

#if defined(HSTI_FREESTANDING_IMAGE) && !defined(HSTI_DEBUG_PRINT_DEFINITION)
// In the firmware images a call goes away whole when the build turns print
// off: its format text and the code that gathers its arguments with it, as
// DebugPrint would only return. The function itself stays; the name in
// parentheses, (DebugPrint)(...), calls it as written.
#define DebugPrint(...)                                                \
  do {                                                                 \
    if constexpr (PcdDebugPrintEnable != 0) (DebugPrint)(__VA_ARGS__); \
  } while (0)
#endif
