// The mailbox exchange and the HSTI state query.
#include <cstring>

#include "coproc/coproc.h"
#include "emu/devices/coproc.h"
#include "tests/coproc/indirect_access.h"
#include "tests/support/stop.h"

namespace {

using namespace coproc_test;

constexpr uint32_t kReadyNormal = 0xA0000000;  // Ready, RecoveryState 1

TEST(KexMboxBiosQueryHSTIState, AccessOrder) {
  emu::Platform platform;
  EmuCoprocSetAnswer(0, 5);
  uint32_t state = 0;
  EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), kSuccess);
  EXPECT_EQ(state, 5u);

  const uint64_t buffer = EmuCoprocPeekBufferAddress();
  EXPECT_NE(buffer, 0u);
  EXPECT_EQ(buffer % 32, 0u);
  const std::vector<Access> expected = Concat({
      IndirectRead(kLow, 0xFEA00101),  // the mailbox lookup
      {MsrR(0x1B, 0xFEE00900)},        // the set-up finds the base assigned
      IndirectRead(kLow, 0xFEA00101),
      IndirectRead(kLow, 0xFEA00101),  // the recovery check's lookup
      {MemR(kMailbox, kReadyNormal), MemR(kMailbox, kReadyNormal)},
      {Port80(0xB000A5C4)},
      {MemR(kMailbox, kReadyNormal), MemR(kMailbox, kReadyNormal)},  // Ready, then no command pending
      {MemW(kMailbox + 4, buffer, 8)},
      {MemW(kMailbox, 0x00140000)},
      {Port80(0xB000A5E4)},
      {MemR(kMailbox, kReadyNormal)},  // CommandId back to zero
  });
  EXPECT_EQ(Record(), expected);

  uint8_t sent[32];
  ASSERT_EQ(EmuCoprocPeekSentBuffer(sent, sizeof(sent)), 12u);
  const uint8_t expectedSent[12] = {12};
  EXPECT_EQ(std::memcmp(sent, expectedSent, 12), 0);
}

// Reads of MailboxCommandStatus from the first progress code to the address
// store, and after the second progress code.
struct Handshake {
  const char* name;
  uint32_t readyAfter;
  uint8_t busyCommand;
  uint32_t busyReads;
  uint32_t finishAfter;
  size_t readsBeforeSend;
  size_t readsAfterSend;
};

TEST(SendC2PCMD, WaitsForReadyWithNoCommandPendingAndForCompletion) {
  // The recovery check takes reads 0 and 1.
  const Handshake cases[] = {
      {"ready at once", 0, 0, 0, 0, 2, 1},
      // Ready clear keeps the sender waiting though CommandId reads zero.
      {"ready clear", 5, 0, 0, 0, 5, 1},
      // Ready with a command pending sends it back to waiting for Ready.
      {"command pending", 0, 0x33, 5, 0, 4, 1},
      // Busy through a thousand reads: every second one is a Ready read.
      {"pending a thousand reads", 0, 0x33, 1000, 0, 1000, 1},
      {"slow to finish", 0, 0, 0, 3, 2, 4},
  };
  for (const Handshake& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    EmuCoprocSetReadyAfter(c.readyAfter);
    EmuCoprocSetBusy(c.busyCommand, c.busyReads);
    EmuCoprocSetFinishAfter(c.finishAfter);
    EmuCoprocSetAnswer(0, 4);
    uint32_t state = 0;
    EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), kSuccess);
    EXPECT_EQ(state, 4u);

    const std::vector<Access> log = emu::AccessLog();
    auto find = [&](AccessKind kind, uint64_t address, uint64_t value) {
      for (size_t i = 0; i < log.size(); i++)
        if (log[i].kind == kind && log[i].address == address && log[i].value == value) return i;
      return log.size();
    };
    auto statusReads = [&](size_t from, size_t to) {
      size_t n = 0;
      for (size_t i = from; i < to && i < log.size(); i++)
        n += log[i].kind == AccessKind::MemRead && log[i].address == kMailbox;
      return n;
    };
    const size_t waiting = find(AccessKind::PortWrite, 0x80, 0xB000A5C4);
    const size_t sent = find(AccessKind::MemWrite, kMailbox + 4, EmuCoprocPeekBufferAddress());
    const size_t started = find(AccessKind::PortWrite, 0x80, 0xB000A5E4);
    ASSERT_LT(waiting, sent);
    ASSERT_LT(sent, started);
    const size_t before = statusReads(waiting, sent);
    const size_t after = statusReads(started, log.size());
    EXPECT_EQ(before, c.readsBeforeSend);
    EXPECT_EQ(after, c.readsAfterSend);
    EXPECT_EQ(EmuCoprocProtocolErrors(), 0u);
  }
}

// After a read that shows a command pending the sender waits for Ready
// again, and takes the mailbox only from a Ready read followed by an idle
// one. Ready drops after the busy read here: a sender that only waited for
// CommandId to clear would send while the mailbox is not ready.
TEST(SendC2PCMD, BusyReadSendsTheSenderBackToWaitingForReady) {
  emu::Platform platform;
  const uint32_t script[] = {
      kReadyNormal, kReadyNormal,  // the recovery check
      0xA0330000,   0xA0330000,    // Ready, then command 0x33 pending
      0x20330000,   0x20000000,    // Ready clear: keep waiting
      kReadyNormal, kReadyNormal,  // Ready, then idle
  };
  EmuCoprocSetStatusScript(script, sizeof(script) / sizeof(script[0]));
  uint32_t state = 0;
  EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), kSuccess);

  const uint64_t buffer = EmuCoprocPeekBufferAddress();
  const std::vector<Access> expected = Concat({
      IndirectRead(kLow, 0xFEA00101),
      {MsrR(0x1B, 0xFEE00900)},
      IndirectRead(kLow, 0xFEA00101),
      IndirectRead(kLow, 0xFEA00101),
      {MemR(kMailbox, kReadyNormal), MemR(kMailbox, kReadyNormal)},
      {Port80(0xB000A5C4)},
      {MemR(kMailbox, 0xA0330000), MemR(kMailbox, 0xA0330000), MemR(kMailbox, 0x20330000),
       MemR(kMailbox, 0x20000000), MemR(kMailbox, kReadyNormal), MemR(kMailbox, kReadyNormal)},
      {MemW(kMailbox + 4, buffer, 8)},
      {MemW(kMailbox, 0x00140000)},
      {Port80(0xB000A5E4)},
      {MemR(kMailbox, kReadyNormal)},
  });
  EXPECT_EQ(Record(), expected);
  EXPECT_EQ(EmuCoprocProtocolErrors(), 0u);
}

TEST(KexMboxBiosQueryHSTIState, StatusIsReturnedUnchangedWithTheStateStored) {
  for (uint32_t sts : {5u, 0x80000007u}) {
    SCOPED_TRACE(sts);
    emu::Platform platform;
    EmuCoprocSetAnswer(sts, 4);
    uint32_t state = 0;
    EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), static_cast<EFI_STATUS>(sts));
    EXPECT_EQ(state, 4u);
  }
}

TEST(KexMboxBiosQueryHSTIState, NullPointerSendsNothing) {
  emu::Platform platform;
  EXPECT_EQ(KexMboxBiosQueryHSTIState(nullptr), kNotFound);
  EXPECT_TRUE(emu::AccessLog().empty());
}

TEST(KexMboxBiosQueryHSTIState, RecoveryModeSkipsTheCommand) {
  emu::Platform platform;
  EmuCoprocSetRecoveryState(2, 0);
  uint32_t state = 0x77;
  EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), kDeviceError);
  EXPECT_EQ(state, 0x77u);
  EXPECT_TRUE(emu::PortWrites(0x80).empty());
  EXPECT_TRUE(emu::AccessesOf(AccessKind::MemWrite).size() == 3u);  // the index writes only
  for (const Access& a : emu::AccessesOf(AccessKind::MemWrite)) EXPECT_EQ(a.address, kIndex);
  EXPECT_EQ(EmuCoprocCommandCount(), 0u);
}

// A co-processor that never answers holds the driver in a wait; the last
// progress code tells which.
TEST(SendC2PCMD, NeverReadyOrNeverFinishingEndsInTheBudget) {
  const struct {
    const char* name;
    bool neverReady;
    uint32_t lastProgress;
    uint32_t commands;
  } cases[] = {{"never ready", true, 0xB000A5C4, 0}, {"never finishing", false, 0xB000A5E4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    EmuCoprocSetNeverReady(c.neverReady);
    EmuCoprocSetNeverFinish(!c.neverReady);
    uint32_t state = 0x77;
    EXPECT_FALSE(platform.RunBudgeted(20000, [&] { (void)KexMboxBiosQueryHSTIState(&state); }));
    ASSERT_FALSE(Port80Words().empty());
    EXPECT_EQ(Port80Words().back(), c.lastProgress);
    EXPECT_EQ(EmuCoprocCommandCount(), c.commands);
    EXPECT_EQ(WritesTo(kMailbox).size(), c.commands);
    EXPECT_EQ(state, 0x77u);
  }
}

TEST(SendC2PCMD, AnyCommandAndBufferSize) {
  emu::Platform platform;
  alignas(32) uint8_t buffer[32];
  for (int i = 0; i < 32; i++) buffer[i] = static_cast<uint8_t>(0xA0 + i);
  const uint32_t size = 32;
  std::memcpy(buffer, &size, 4);
  EXPECT_EQ(SendC2PCMD(reinterpret_cast<Mbox*>(buffer), 0x22), TRUE);
  EXPECT_EQ(EmuCoprocPeekCommandWord(), 0x00220000u);
  uint8_t sent[32];
  ASSERT_EQ(EmuCoprocPeekSentBuffer(sent, sizeof(sent)), 32u);
  EXPECT_EQ(std::memcmp(sent, buffer, 32), 0);

  MachineLogClear();
  EXPECT_EQ(SendC2PCMD(nullptr, 0x14), FALSE);
  EXPECT_TRUE(emu::AccessLog().empty());
}

}  // namespace
