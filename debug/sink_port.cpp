// The port sink: each message framed by 32-bit start and end markers, its
// bytes one 8-bit OUT each to PcdPortSinkIoPort, the port of the progress
// and stop codes.
#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "hw/hw_access.h"

namespace {

BOOLEAN PortSinkSupported(void) { return PcdDebugPrintEnable != 0 ? TRUE : FALSE; }

// No length, escaping or checksum: the markers alone set the text apart.
void PortSinkPrint(const char* text, uint64_t length) {
  if (text == nullptr) return;
  const uint32_t start = kPortSinkStart;
  const uint32_t end = kPortSinkEnd;
  PortWrite(kWidth32, PcdPortSinkIoPort, &start);
  for (uint64_t i = 0; i < length; i++) PortWrite(kWidth8, PcdPortSinkIoPort, &text[i]);
  PortWrite(kWidth32, PcdPortSinkIoPort, &end);
}

}  // namespace

extern "C" const DebugSink PortSink = {PortSinkSupported, DebugSinkNoInit, DebugSinkKeepFilter,
                                       DebugSinkPrintOp(PortSinkPrint)};
