// The security co-processor: indirect register access, the base address of
// its MMIO window, the recovery check and the mailbox.
#pragma once

#include "base/bitfield.h"
#include "base/uefi.h"

// Command buffer shared with the co-processor by address. Hdr.Size is the
// size of the whole buffer; the co-processor writes Hdr.Sts and the payload.
struct MboxHeader {
  uint32_t Size;
  uint32_t Sts;
};

// The buffer of command 0x14 (query HSTI state).
struct Mbox {
  MboxHeader Hdr;
  uint32_t HSTIState;
};

static_assert(sizeof(MboxHeader) == 8);
static_assert(offsetof(MboxHeader, Size) == 0);
static_assert(offsetof(MboxHeader, Sts) == 4);
static_assert(sizeof(Mbox) == 12);
static_assert(offsetof(Mbox, Hdr) == 0);
static_assert(offsetof(Mbox, HSTIState) == 8);

inline constexpr uint8_t kMboxCmdQueryHstiState = 0x14;

// The co-processor base address register pair in the indirect register
// space, and the mailbox's place in its 1 MB window.
inline constexpr uint32_t kCoprocBaseLowRegister = 0x13B102E0;
inline constexpr uint32_t kCoprocBaseHighRegister = 0x13B102E4;
// The low half's fields: bits 31-20 of the base, and two bits the driver
// sets with the base it assigns.
struct CoprocBaseLowReg {
  using Base = BitField<uint32_t, 31, 20>;
  using Assigned8 = BitField<uint32_t, 8, 8>;
  using Assigned0 = BitField<uint32_t, 0, 0>;
};
inline constexpr uint32_t kCoprocBaseMask = CoprocBaseLowReg::Base::kMask;
inline constexpr uint32_t kCoprocBaseAssignedBits =
    CoprocBaseLowReg::Assigned8::Make(1) | CoprocBaseLowReg::Assigned0::Make(1);
static_assert(kCoprocBaseMask == 0xFFF00000);
static_assert(kCoprocBaseAssignedBits == 0x101);
inline constexpr uint32_t kCoprocMailboxOffset = 0x10570;
inline constexpr uint64_t kCoprocWindowSize = 0x100000;

// MailboxCommandStatus, the mailbox's first register. The host starts a
// command by writing its CommandId with every other bit zero; the
// co-processor sets CommandId back to zero when it has finished.
struct MailboxStatusReg {
  using Ready = BitField<uint32_t, 31, 31>;          // set while the co-processor accepts commands
  using RecoveryState = BitField<uint32_t, 30, 29>;  // 0 until reported
  using CommandId = BitField<uint32_t, 23, 16>;      // non-zero: a command is pending
};
static_assert(MailboxStatusReg::Ready::kMask == 0x80000000);
static_assert(MailboxStatusReg::RecoveryState::kMask == 0x60000000);
static_assert(MailboxStatusReg::CommandId::kMask == 0x00FF0000);
// RecoveryState of a co-processor that runs in recovery mode.
inline constexpr uint32_t kMboxRecoveryMode = 2;

extern "C" {

uint32_t IndirectRegisterRead(uint32_t address);
void IndirectRegisterWrite(uint32_t address, uint32_t value);
[[nodiscard]] BOOLEAN GetKexMboxLocation(uint32_t* mailbox);
void KexBarInitEarlyV2(void);
[[nodiscard]] BOOLEAN CheckKexRecoveryFlag(void);
[[nodiscard]] BOOLEAN SendC2PCMD(Mbox* buffer, uint8_t command);
[[nodiscard]] EFI_STATUS KexMboxBiosQueryHSTIState(uint32_t* HstiState);

}  // extern "C"

extern "C" {

// One 32-bit read of MailboxCommandStatus at the mailbox address; every poll
// reads the register afresh.
uint32_t MailboxStatusRead(uint32_t mailbox);

}  // extern "C"
