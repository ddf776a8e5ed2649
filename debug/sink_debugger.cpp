// The debugger sink: text handed to an attached hardware debugger through an
// I/O breakpoint on port 0x99CC, directly or collected in the control record
// the debugger side keeps in heap buffer 0xA019.
#include "base/hw_access.h"
#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "heap/heap.h"

namespace {

// One 32-bit OUT to 0x99CC: the debugger takes the breakpoint and reads
// EBX bytes at EAX. Only the low 32 bits of both go across.
void DebuggerChannelWrite(const void* text, uint64_t length) {
  PortWrite32Ex(kDebuggerChannelEdx, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)),
                static_cast<uint32_t>(length));
}

BOOLEAN DebuggerSinkSupported(void) {
  if (PcdDebugSinkEnable == 0) return FALSE;
  if (PcdDebugPrintEnable == 1) return TRUE;
  return Dr2Read() == kDebuggerDr2Port ? TRUE : FALSE;
}

// The channel is armed once and never disarmed here. DR7 is replaced whole;
// CR4.DE gives DR7's R/W value 2 its I/O meaning.
void DebuggerSinkInit(void) {
  if (!DebuggerSinkSupported()) return;
  if (DebuggerChannelArmed()) return;
  MsrOrWrite(kDebuggerMsr, 1);
  Dr2Write(kDebuggerDr2Port);
  Dr7Write(kDebuggerDr7);
  Cr4Write(Cr4Read() | kCr4De);
}

void DebuggerSinkGetFilter(uint64_t* filter) {
  DebuggerHeader* header = nullptr;
  if (filter != nullptr && FindDebuggerHeader(&header)) *filter = header->Filter;
}

void DebuggerSinkPrint(const char* text, uint64_t length) {
  if (text == nullptr || !DebuggerSinkSupported()) return;
  DebuggerHeader* header = nullptr;
  if (!FindDebuggerHeader(&header)) {
    DebuggerChannelWrite(text, length);
    return;
  }
  if (header->Enabled != 1) return;
  if (header->Buffered == 1)
    DebuggerBufferedPrint(reinterpret_cast<const uint8_t*>(text), length, header);
  else
    DebuggerChannelWrite(text, length);
}

}  // namespace

extern "C" {

const DebugSink DebuggerSink = {DebuggerSinkSupported, DebuggerSinkInit,
                                DebugSinkFilterOp(DebuggerSinkGetFilter),
                                DebugSinkPrintOp(DebuggerSinkPrint)};

BOOLEAN DebuggerChannelArmed(void) {
  return ((MsrRead(kDebuggerMsr) & 1) != 0 && (Dr7Read() & kDebuggerDr7) == kDebuggerDr7 &&
          (Cr4Read() & kCr4De) != 0)
             ? TRUE
             : FALSE;
}

// The header is made by the debugger side (or a heap HOB): it is used only
// when the buffer holds the whole header and the collected text it claims,
// so neither reads nor the stores into Data go past the buffer.
BOOLEAN FindDebuggerHeader(DebuggerHeader** header) {
  if (header == nullptr || Dr3Read() == 0) return FALSE;
  LocateHeapBufferParams params = {kDebuggerHeaderHandle, 0, nullptr};
  if (LocateHeapBuffer(&params) != kHeapOk || params.BufferSize < kDebuggerDataOffset) return FALSE;
  auto* found = static_cast<DebuggerHeader*>(params.BufferPtr);
  if (found->Signature != kDebuggerHeaderSignature) return FALSE;
  uint64_t room = found->Capacity == 0 ? 1 : found->Capacity;
  if (params.BufferSize - kDebuggerDataOffset < room) return FALSE;
  *header = found;
  return TRUE;
}

void DebuggerBufferedPrint(const uint8_t* text, uint64_t length, DebuggerHeader* header) {
  if (header == nullptr || text == nullptr) return;
  // The first two bytes of the text, little-endian; a text shorter than that
  // gives zeros for what it lacks instead of reading past its end.
  uint16_t first = length == 0 ? 0 : text[0];
  if (length >= 2) first = static_cast<uint16_t>(first | (text[1] << 8));
  PortWrite(kWidth16, kDebuggerBufferedPort, &first);

  // A full buffer is flushed by the byte that finds it full; a partly filled
  // one waits in the header for a later byte.
  uint8_t* data = reinterpret_cast<uint8_t*>(header) + kDebuggerDataOffset;
  for (uint64_t i = 0; i < length; i++) {
    if (header->Count >= header->Capacity) {
      DebuggerChannelWrite(data, header->Capacity);
      header->Count = 0;
    }
    data[header->Count] = text[i];
    header->Count = static_cast<uint16_t>(header->Count + 1);
  }
}

}  // extern "C"
