// The co-processor's MMIO window: where its mailbox lies, the set-up that
// gives it a window when earlier firmware assigned none, and the recovery
// check.
#include "coproc/coproc.h"
#include "debug/debug_print.h"
#include "fabric/fabric.h"
#include "hw/fatal_stop.h"
#include "hw/hw_access.h"
#include "hw/port_codes.h"

namespace {

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicBaseBsp = 1ULL << 8;

}  // namespace

extern "C" {

BOOLEAN GetKexMboxLocation(uint32_t* mailbox) {
  if (mailbox == nullptr) return FALSE;
  const uint32_t low = IndirectRegisterRead(kCoprocBaseLowRegister) & kCoprocBaseMask;
  if (low == 0) return FALSE;
  *mailbox = low + kCoprocMailboxOffset;
  return TRUE;
}

void KexBarInitEarlyV2(void) {
  if ((MsrRead(kApicBaseMsr) & kApicBaseBsp) == 0) return;
  // Once assigned, the base is never changed.
  if ((IndirectRegisterRead(kCoprocBaseLowRegister) & kCoprocBaseMask) != 0) return;

  uint64_t base = 0;
  uint64_t length = kCoprocWindowSize;
  FabricMmioAttribute attribute =
      FabricMmioAttributeReg::MmioKind::Make(kFabricMmioBelow4G) |
      FabricMmioAttributeReg::Granted::Make(FabricMmioAttributeReg::Granted::kMax);
  const EFI_STATUS status = FabricAddMmioMap(&base, &length, FabricTargetDie(0, 0), &attribute);
  // The register pair holds only bits 20-31 of the low half and the mailbox
  // is located from the low half alone: a window that is not 1 MB-aligned
  // below 4 GB would make the co-processor decode space it was not given.
  // The allocator does not align, so a region carved up unevenly by other
  // drivers can hand out such a window. The window must also lie below 4 GB
  // without wrapping, by the allocator's own rule for a range.
  if (status != EFI_SUCCESS || (base & (kCoprocWindowSize - 1)) != 0 ||
      !FabricMmioRangeSound(base, kCoprocWindowSize, TRUE)) {
    FatalStop(kStopBarAllocation);
    // Released: there is no usable window, so nothing is programmed.
    DebugPrint(kDebugLevelCoproc, "KexBarInitEarlyV2 Allocate MMIO Fail\n");
    return;
  }
  DebugPrint(kDebugLevelCoproc, "KexBarInitEarlyV2 Allocate MMIO @0x%lx\n", base);
  // Low half first: its bits 20-31 make the window decode; the high half is
  // zero for a window below 4 GB.
  IndirectRegisterWrite(kCoprocBaseLowRegister, static_cast<uint32_t>(base) | kCoprocBaseAssignedBits);
  IndirectRegisterWrite(kCoprocBaseHighRegister, static_cast<uint32_t>(base >> 32));
}

BOOLEAN CheckKexRecoveryFlag(void) {
  KexBarInitEarlyV2();
  uint32_t mailbox = 0;
  // Without a base (only possible when the set-up failed and its stop was
  // released) the window is not decoded: report recovery mode, so that no
  // command is sent, rather than read an unassigned window.
  if (!GetKexMboxLocation(&mailbox)) return TRUE;
  // The co-processor reports its state in bits 29-30 some time after reset;
  // 0 means not yet. The answer is taken from a fresh read.
  while (MailboxStatusReg::RecoveryState::Get(MailboxStatusRead(mailbox)) == 0) {
  }
  return MailboxStatusReg::RecoveryState::Get(MailboxStatusRead(mailbox)) == kMboxRecoveryMode ? TRUE : FALSE;
}

}  // extern "C"
