// The debugger sink: text handed to an attached hardware debugger through an
// I/O breakpoint on port 0x99CC, directly or collected in the control record
// the debugger side keeps in heap buffer 0xA019.
#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "heap/heap.h"
#include "hw/hw_access.h"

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

// Heap buffer 0xA019 when it holds a signed header: the header and the
// bytes of the buffer behind its fixed part.
BOOLEAN LocateDebuggerBuffer(DebuggerHeader** header, uint64_t* room) {
  LocateHeapBufferParams params = {kDebuggerHeaderHandle, 0, nullptr};
  if (LocateHeapBuffer(&params) != kHeapOk || params.BufferPtr == nullptr ||
      params.BufferSize < kDebuggerDataOffset)
    return FALSE;
  auto* found = static_cast<DebuggerHeader*>(params.BufferPtr);
  if (found->Signature != kDebuggerHeaderSignature) return FALSE;
  *header = found;
  *room = params.BufferSize - kDebuggerDataOffset;
  return TRUE;
}

// The header is made by the debugger side (or a heap HOB): it counts once
// the buffer holds its fixed 513 bytes. Whether the buffer also holds the
// collected text its Capacity claims is checked only where text is stored.
BOOLEAN FindDebuggerHeaderWithRoom(DebuggerHeader** header, uint64_t* room) {
  if (Dr3Read() == 0) return FALSE;
  return LocateDebuggerBuffer(header, room);
}

// Capacity is read once for the whole message: a debugger may change it
// while it holds the flush breakpoint, and every store stays below the value
// checked against the room. Count is kept here too and written back after
// every change, so the debugger side sees it as each byte lands.
void DebuggerBufferedPrintWithin(const uint8_t* text, uint64_t length, DebuggerHeader* header,
                                 uint64_t room) {
  // The first two bytes of the text, little-endian; a text shorter than that
  // gives zeros for what it lacks instead of reading past its end.
  uint16_t first = length == 0 ? 0 : text[0];
  if (length >= 2) first = static_cast<uint16_t>(first | (text[1] << 8));
  PortWrite(kWidth16, kDebuggerBufferedPort, &first);
  if (length == 0) return;

  // Capacity 0 still stores into Data[0]. A buffer without that much room
  // behind the header takes no text at all.
  const uint16_t capacity = header->Capacity;
  if (room < (capacity == 0 ? 1u : capacity)) return;

  // A full buffer is flushed by the byte that finds it full; a partly filled
  // one waits in the header for a later byte.
  uint8_t* data = reinterpret_cast<uint8_t*>(header) + kDebuggerDataOffset;
  uint16_t count = header->Count;
  for (uint64_t i = 0; i < length; i++) {
    if (count >= capacity) {
      DebuggerChannelWrite(data, capacity);
      count = 0;
      header->Count = 0;
    }
    data[count] = text[i];
    count = static_cast<uint16_t>(count + 1);
    header->Count = count;
  }
}

void DebuggerSinkGetFilter(uint64_t* filter) {
  DebuggerHeader* header = nullptr;
  if (filter != nullptr && FindDebuggerHeader(&header)) *filter = header->Filter;
}

void DebuggerSinkPrint(const char* text, uint64_t length) {
  if (text == nullptr || !DebuggerSinkSupported()) return;
  DebuggerHeader* header = nullptr;
  uint64_t room = 0;
  if (!FindDebuggerHeaderWithRoom(&header, &room)) {
    DebuggerChannelWrite(text, length);
    return;
  }
  if (header->Enabled != 1) return;
  if (header->Buffered == 1)
    DebuggerBufferedPrintWithin(reinterpret_cast<const uint8_t*>(text), length, header, room);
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

BOOLEAN FindDebuggerHeader(DebuggerHeader** header) {
  if (header == nullptr) return FALSE;
  uint64_t room = 0;
  return FindDebuggerHeaderWithRoom(header, &room);
}

// A header handed in from outside is stored into only when it is the one in
// heap buffer 0xA019: only for that one is the room behind it known.
void DebuggerBufferedPrint(const uint8_t* text, uint64_t length, DebuggerHeader* header) {
  if (header == nullptr || text == nullptr) return;
  DebuggerHeader* located = nullptr;
  uint64_t room = 0;
  if (!LocateDebuggerBuffer(&located, &room) || located != header) room = 0;
  DebuggerBufferedPrintWithin(text, length, header, room);
}

}  // extern "C"
