// What a debug sink is: a constant record of operations. A new sink is
// registered in one place, DebugSinkList (debug/debug_print.cpp), before its
// null entry; its Print and GetFilter go through DebugSinkPrintOp and
// DebugSinkFilterOp (debug/debug_sinks.h), so that its printing code drops
// out of an image built with print off (the image checks refuse an image
// that still holds a function named ...SinkPrint or ...SinkGetFilter).
#pragma once

#include "base/uefi.h"

// IsSupported has no side effects; Init is run only by DebugPrintConstructor;
// GetFilter may replace the filter the caller placed; Print sends length
// bytes of text.
struct DebugSink {
  BOOLEAN (*IsSupported)(void);
  void (*Init)(void);
  void (*GetFilter)(uint64_t* filter);
  void (*Print)(const char* text, uint64_t length);
};
