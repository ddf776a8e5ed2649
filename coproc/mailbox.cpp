// The co-processor mailbox: one command buffer handed over by address, and
// the HSTI state query (command 0x14) built on it.
#include "base/memory.h"
#include "coproc/coproc.h"
#include "debug/debug_print.h"
#include "hw/fatal_stop.h"
#include "hw/hw_access.h"
#include "hw/port_codes.h"
#include "hw/processor.h"

namespace {

constexpr uint16_t kProgressPort = 0x80;
constexpr uint32_t kMailboxBufferAddressOffset = 4;

// The query's buffer sits on a 32-byte boundary inside a zero-filled area.
struct alignas(32) MboxArea {
  Mbox Buffer;
};
static_assert(sizeof(MboxArea) == 32);

void Progress(uint32_t code) { PortWrite(kWidth32, kProgressPort, &code); }

// "%02x " per byte, a line break after every 16th. The size is read from the
// buffer at every step, as the co-processor may rewrite it, but never above
// `limit`: the size the caller sent, which is all the buffer it vouches for.
void DumpBuffer(const Mbox* buffer, uint32_t limit) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < buffer->Hdr.Size && i < limit; i++) {
    DebugPrint(kDebugLevelCoproc, "%02x ", static_cast<uint64_t>(bytes[i]));
    if ((i + 1) % 16 == 0) DebugPrint(kDebugLevelCoproc, "\n");
  }
}

}  // namespace

uint32_t MailboxStatusRead(uint32_t mailbox) {
  uint32_t status = 0;
  MemRead(kWidth32, mailbox, &status);
  return status;
}

extern "C" {

BOOLEAN SendC2PCMD(Mbox* buffer, uint8_t command) {
  if (buffer == nullptr) return FALSE;
  DebugPrint(kDebugLevelCoproc, "Kex.SendC2PCMD [0x%x] Buffer:0x%x\n", static_cast<uint64_t>(command),
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)));
  const uint32_t size = buffer->Hdr.Size;
  DumpBuffer(buffer, size);

  uint32_t mailbox = 0;
  if (!GetKexMboxLocation(&mailbox)) {
    DebugPrint(kDebugLevelCoproc, "GetKexMboxLocation Error\n");
    FatalStop(kStopNoMailbox);
    return FALSE;
  }
  if (CheckKexRecoveryFlag()) {
    DebugPrint(kDebugLevelCoproc, "Recovery flag set, Skip the CMD\n");
    return FALSE;
  }

  Progress(kProgressMboxWaitReady);
  // The mailbox takes a command once it shows Ready and no command pending;
  // a pending one sends us back to waiting for Ready.
  for (;;) {
    while (!MailboxStatusReg::Ready::IsSet(MailboxStatusRead(mailbox))) {
    }
    if (MailboxStatusReg::CommandId::Get(MailboxStatusRead(mailbox)) == 0) break;
  }

  // One 64-bit store covers both halves of the unaligned address register.
  CpuMmioWrite64(static_cast<uint64_t>(mailbox) + kMailboxBufferAddressOffset,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)));
  // The command word starts the co-processor, so the buffer contents and its
  // address must reach it first. Every seam operation is a compiler barrier
  // (the buffer's stores are all done before the address store is issued)
  // and x86 keeps stores in order, so no fence is needed here.
  const uint32_t commandWord = MailboxStatusReg::CommandId::Make(command);
  MemWrite(kWidth32, mailbox, &commandWord);
  Progress(kProgressMboxCommandSent);

  // The co-processor clears CommandId when it has finished with the buffer.
  while (MailboxStatusReg::CommandId::Get(MailboxStatusRead(mailbox)) != 0) {
  }

  DebugPrint(kDebugLevelCoproc, "\nBuffer dump after CMD finished:\n");
  DumpBuffer(buffer, size);
  DebugPrint(kDebugLevelCoproc, "\nKex.SendC2PCMD Exit\n");
  return TRUE;
}

EFI_STATUS KexMboxBiosQueryHSTIState(uint32_t* HstiState) {
  MboxArea area;
  MemZero(&area, sizeof(area));
  // The entry text goes out before the pointer test: the trace shows every
  // call of the query, a refused one included.
  DebugPrint(kDebugLevelCoproc, "Kex.KexMboxBiosQueryHSTIState\n");
  if (HstiState == nullptr) return EFI_NOT_FOUND;

  Mbox* mbox = &area.Buffer;
  mbox->HSTIState = 0;
  mbox->Hdr.Size = sizeof(Mbox);
  if (!SendC2PCMD(mbox, kMboxCmdQueryHstiState)) return EFI_DEVICE_ERROR;

  *HstiState = mbox->HSTIState;
  DebugPrint(kDebugLevelCoproc, "Mbox.Hdr.Sts:0x%x HSTIState:0x%x\n", static_cast<uint64_t>(mbox->Hdr.Sts),
             static_cast<uint64_t>(mbox->HSTIState));
  return mbox->Hdr.Sts;
}

}  // extern "C"
