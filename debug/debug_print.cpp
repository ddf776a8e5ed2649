// The debug print front end: formats a message once and routes it by level
// to the sinks of DebugSinkList under the build-time settings.
// This file defines DebugPrint itself, so the call macro of the firmware
// images stays out of it.
#define HSTI_DEBUG_PRINT_DEFINITION
#include "debug/debug_print.h"

#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "format/format.h"

extern "C" {

// The one place a sink is registered: before the null entry.
const DebugSink* const DebugSinkList[] = {&PortSink, &DebuggerSink, &SerialSink, &SerialFifoSink, nullptr};

BOOLEAN AnySinkSupported(const DebugSink* const* list) {
  if (list == nullptr) return FALSE;
  BOOLEAN any = FALSE;
  // Every sink is asked, not just up to the first that answers TRUE.
  for (unsigned i = 0; i < kDebugMaxSinks && list[i] != nullptr; i++) {
    if (list[i]->IsSupported()) any = TRUE;
  }
  return any;
}

void DebugPrintToSinks(const DebugSink* const* list, uint64_t level, const char* format, va_list arguments) {
  char buffer[kDebugMessageSize];
  uint64_t length = FormatAscii(buffer, sizeof(buffer), format, arguments);
  if (!AnySinkSupported(list)) return;
  for (unsigned i = 0; i < kDebugMaxSinks && list[i] != nullptr; i++) {
    const DebugSink* sink = list[i];
    if (!sink->IsSupported()) continue;
    // Each sink starts from the build's filter; one sink's choice never
    // carries over to the next.
    uint64_t filter = PcdDebugPrintFilter;
    sink->GetFilter(&filter);
    if ((level & filter) != 0) sink->Print(buffer, length);
  }
}

void DebugInitSinks(const DebugSink* const* list) {
  if (!AnySinkSupported(list)) return;
  for (unsigned i = 0; i < kDebugMaxSinks && list[i] != nullptr; i++) {
    if (list[i]->IsSupported()) list[i]->Init();
  }
}

void DebugPrintList(uint64_t level, const char* format, va_list arguments) {
  if (PcdDebugPrintEnable == 0) return;
  DebugPrintToSinks(DebugSinkList, level, format, arguments);
}

void DebugPrint(uint64_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DebugPrintList(level, format, arguments);
  va_end(arguments);
}

// Runs whatever debug print is set to: only the debugger channel has
// anything to prepare.
// The handle and table are those of every constructor of the image; this
// one needs neither.
EFI_STATUS DebugPrintConstructor([[maybe_unused]] EFI_HANDLE ImageHandle,
                                 [[maybe_unused]] EFI_SYSTEM_TABLE* SystemTable) {
  DebugInitSinks(DebugSinkList);
  return EFI_SUCCESS;
}

}  // extern "C"
