// The width-coded access primitives and the register operations: one access
// each, of the right kind and width, and the fatal stop for an unknown code.
#include "hw/hw_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"
#include "tests/support/access.h"
#include "tests/support/stop.h"

namespace {

// Drives the port, memory, MSR, debug-register and CR4 primitives against the emulated machine and
// compares its access log with what was expected. The fixture attaches one port and one memory
// device that answer reads with a fixed pattern, then clears the log. The width tests run the kOps
// table through Perform, so the four width-coded primitives face the same checks on valid codes,
// unknown codes and null values. The register tests preset state with the MachineSet functions and
// read it back with the MachinePeek functions.
constexpr uint16_t kPort = 0x3F9;
constexpr uint64_t kAddress = 0xFED00003;  // deliberately unaligned

// Answers every read with the bytes 11 22 33 44 (the machine cuts them to
// the access width).
uint64_t PatternRead(void*, uint64_t, unsigned) { return 0x44332211; }

class HwAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The range 0x3F8 to 0x3FF holds even the widest access at kPort, which covers 0x3F9 to 0x3FC.
    port_ = MachineDevice{true, 0x3F8, 8, nullptr, PatternRead, nullptr};
    mem_ = MachineDevice{false, 0xFED00000, 0x1000, nullptr, PatternRead, nullptr};
    ASSERT_TRUE(MachineAttach(&port_));
    ASSERT_TRUE(MachineAttach(&mem_));
    // Tests that compare the whole log, such as the null-value one, rely on it being empty here.
    MachineLogClear();
  }

  emu::Platform platform_;
  MachineDevice port_{}, mem_{};
};

enum class Op { PortRead, PortWrite, MemRead, MemWrite };

struct OpInfo {
  Op op;
  AccessKind kind;
  uint64_t address;
  // Code announced when the operation meets an unknown width; it differs per operation, so a stop
  // also shows which primitive raised it.
  uint32_t stopCode;
};
const OpInfo kOps[] = {
    {Op::PortRead, AccessKind::PortRead, kPort, 0x10134u},
    {Op::PortWrite, AccessKind::PortWrite, kPort, 0x10171u},
    {Op::MemRead, AccessKind::MemRead, kAddress, 0x10274u},
    {Op::MemWrite, AccessKind::MemWrite, kAddress, 0x10314u},
};

// Gives the four primitives one signature so tests can loop over them. For reads value is the
// destination, for writes the source.
void Perform(Op op, uint32_t width, void* value) {
  switch (op) {
    case Op::PortRead:
      return PortRead(width, kPort, value);
    case Op::PortWrite:
      return PortWrite(width, kPort, value);
    case Op::MemRead:
      return MemRead(width, kAddress, value);
    case Op::MemWrite:
      return MemWrite(width, kAddress, value);
  }
}

bool IsRead(Op op) { return op == Op::PortRead || op == Op::MemRead; }

TEST_F(HwAccess, EachWidthCodeIsOneAccessOfItsWidth) {
  struct Width {
    uint32_t code;
    unsigned bytes;
  } widths[] = {{1, 1}, {2, 2}, {3, 4}, {129, 1}, {130, 2}, {131, 4}};
  for (const OpInfo& info : kOps) {
    for (const Width& w : widths) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(info.op) << " code " << w.code);
      MachineLogClear();
      // The value sits at an odd address inside a larger variable; only the
      // width's bytes of it may be read or written.
      uint8_t buffer[8] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xAA, 0xAA};
      uint8_t expected[8];
      std::memcpy(expected, buffer, 8);
      const uint8_t answer[4] = {0x11, 0x22, 0x33, 0x44};
      // Only reads may change the buffer. A 2-byte read must leave AA 11 22 03 04 AA AA AA; after
      // a write all eight bytes must be as before.
      if (IsRead(info.op)) std::memcpy(expected + 1, answer, w.bytes);
      Perform(info.op, w.code, buffer + 1);

      std::vector<Access> log = emu::AccessLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].kind, info.kind);
      EXPECT_EQ(log[0].width, w.bytes);
      EXPECT_EQ(log[0].address, info.address);
      uint64_t moved = 0;
      // Builds the logged value in little-endian order with the upper bytes zero: at width 2 a
      // read gives 0x2211 and a write 0x0201.
      std::memcpy(&moved, IsRead(info.op) ? answer : buffer + 1, w.bytes);
      EXPECT_EQ(log[0].value, moved);
      EXPECT_EQ(0, std::memcmp(buffer, expected, 8));
    }
  }
}

TEST_F(HwAccess, EightBitPortReadChangesOnlyTheFirstByteOfItsVariable) {
  uint32_t value = 0xCAFEF00D;
  PortRead(1u, kPort, &value);
  // Only the low byte 0x0D becomes 0x11; the caller's upper 24 bits stay.
  EXPECT_EQ(value, 0xCAFEF011u);
}

TEST_F(HwAccess, UnknownWidthStopsAndAfterAReleaseMakesNoAccess) {
  // With the stop released, Perform returns, so the loop can go on and check what happened after
  // it.
  support::AttachReleasingDebugger();
  for (const OpInfo& info : kOps) {
    // 0x101 and 0x183 have valid codes in their low byte, so they show that the full 32-bit code
    // is compared; 0, 4, 128 and 132 lie just outside the valid ranges.
    for (uint32_t code : {0u, 4u, 128u, 132u, 0x101u, 0x83u | 0x100u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(info.op) << " code " << code);
      MachineLogClear();
      uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
      Perform(info.op, code, buffer);

      // The stop's announcement and the release request, nothing else.
      EXPECT_EQ(support::Record(), support::StopAnnouncement(info.stopCode, 1));
      for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A);
    }
  }
}

TEST_F(HwAccess, UnknownWidthWithoutADebuggerNeverReachesTheDevice) {
  uint32_t value = 0x12345678;
  // 0x10171 is the stop code kOps lists for PortWrite. With nobody to release it the call is held
  // there, and the port must have seen no write.
  EXPECT_TRUE(support::HeldAt(
      platform_, 0x10171, [&] { PortWrite(4, kPort, &value); }, 10000));
  EXPECT_TRUE(emu::PortWrites(kPort).empty());
}

TEST_F(HwAccess, NullValueMakesNoAccess) {
  // Width code 3 is valid, so the null pointer is the sole reason for making no access.
  for (const OpInfo& info : kOps) Perform(info.op, 3u, nullptr);
  EXPECT_TRUE(emu::AccessLog().empty());
}

TEST_F(HwAccess, MsrOrWriteAlwaysWritesBackWithTheBitsOred) {
  constexpr uint32_t kMsr = 0xC001100A;
  constexpr uint64_t kNoise = 0xA5A5F0F00F0F5A52ULL;
  MachineSetMsr(kMsr, kNoise);
  EXPECT_EQ(MsrRead(kMsr), kNoise);
  // ORing in zero changes no bit, yet the record below must still show a read and a write.
  MsrOrWrite(kMsr, 0);
  // Bit 63 is already set in kNoise, so just the low byte changes: 0x52 | 0x09 = 0x5B.
  MsrOrWrite(kMsr, 0x8000000000000009ULL);
  EXPECT_EQ(MachinePeekMsr(kMsr), kNoise | 0x8000000000000009ULL);

  // The presetting and peeking calls leave no trace here: one read from MsrRead, then a read and a
  // write for each MsrOrWrite.
  EXPECT_EQ(support::Record(), (std::vector<Access>{support::MsrR(kMsr, kNoise), support::MsrR(kMsr, kNoise),
                                                    support::MsrW(kMsr, kNoise), support::MsrR(kMsr, kNoise),
                                                    support::MsrW(kMsr, kNoise | 0x8000000000000009ULL)}));
}

TEST_F(HwAccess, RegisterOperationsAreOneAccessEach) {
  MachineSetDr(2, 0x22);
  MachineSetDr(3, 0x33);
  MachineSetDr(7, 0x477);
  MachineSetCr4(0x668);
  EXPECT_EQ(Dr2Read(), 0x22u);
  EXPECT_EQ(Dr3Read(), 0x33u);
  EXPECT_EQ(Dr7Read(), 0x477u);
  EXPECT_EQ(Cr4Read(), 0x668u);
  // The set upper half shows that all 64 bits are written, not just the low 32.
  Dr2Write(0xFFFFFFFF12345678ULL);
  Dr7Write(0x30400);
  Cr4Write(0x6E8);
  PortWrite32Ex(0xABCD99CC, 0x11223344, 0x55667788);
  EXPECT_EQ(MachinePeekDr(2), 0xFFFFFFFF12345678ULL);
  EXPECT_EQ(MachinePeekDr(7), 0x30400u);
  EXPECT_EQ(MachinePeekCr4(), 0x6E8u);

  using support::Acc;
  // For these registers the address field holds the register number: 2, 3 or 7 for the debug
  // registers, 4 for CR4.
  EXPECT_EQ(support::Record(), (std::vector<Access>{
                                   Acc(AccessKind::DrRead, 8, 2, 0x22),
                                   Acc(AccessKind::DrRead, 8, 3, 0x33),
                                   Acc(AccessKind::DrRead, 8, 7, 0x477),
                                   Acc(AccessKind::Cr4Read, 8, 4, 0x668),
                                   Acc(AccessKind::DrWrite, 8, 2, 0xFFFFFFFF12345678ULL),
                                   Acc(AccessKind::DrWrite, 8, 7, 0x30400),
                                   Acc(AccessKind::Cr4Write, 8, 4, 0x6E8),
                                   // The whole of EDX travels with the OUT, not just the port.
                                   Acc(AccessKind::PortWriteEx, 4, 0xABCD99CC, 0x11223344, 0x55667788),
                               }));
}

}  // namespace
