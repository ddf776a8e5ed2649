// Debug print with the production settings: nothing is formatted or sent,
// and the constructor only arms a debugger channel whose DR2 is already set.
#include <gtest/gtest.h>

#include <vector>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "tests/support/access.h"

namespace {

using namespace support;

static_assert(PcdDebugPrintEnable == 0 && PcdDebugSinkEnable == 1 && PcdDebugSerialBase == 0x3F8);

class DefaultSettings : public ::testing::Test {
 protected:
  void SetUp() override { MachineLogClear(); }
  emu::Platform platform_;
};

TEST_F(DefaultSettings, DebugPrintAsksNoSink) {
  MachineSetDr(2, 0x99CC);  // even with the debugger sink supported
  DebugPrint(~0ULL, "%a\n", "text");
  // Every sink's IsSupported would leave a trace (DR2, the UART status).
  EXPECT_TRUE(Record().empty());
}

TEST_F(DefaultSettings, WhichSinksAreSupported) {
  EXPECT_FALSE(PortSink.IsSupported());
  EXPECT_TRUE(SerialSink.IsSupported());
  EXPECT_TRUE(SerialFifoSink.IsSupported());
  // The whole of DR2 is compared, not its low 16 bits.
  for (uint64_t dr2 : {0x99CDULL, 0x1000099CCULL, 0xFFFFFFFFFFFF99CCULL}) {
    SCOPED_TRACE(dr2);
    MachineSetDr(2, dr2);
    EXPECT_FALSE(DebuggerSink.IsSupported());
    // Init on its own checks the support too: it arms nothing.
    MachineLogClear();
    DebuggerSink.Init();
    EXPECT_TRUE(Writes().empty());
  }
  MachineSetDr(2, 0x99CC);
  EXPECT_TRUE(DebuggerSink.IsSupported());
}

TEST_F(DefaultSettings, ConstructorArmsOnlyWhenDr2IsSet) {
  MachineSetDr(2, 0);
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_TRUE(Writes().empty());

  // Other bits set in the MSR and CR4, so that a lost one shows; DR7 is
  // replaced whole.
  MachineSetDr(2, 0x99CC);
  MachineSetMsr(0xC001100A, 0xF0);
  MachineSetDr(7, 0xFF);
  MachineSetCr4(0x660);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_EQ(Writes(), (std::vector<Access>{MsrW(0xC001100A, 0xF1), Acc(AccessKind::DrWrite, 8, 2, 0x99CC),
                                           Acc(AccessKind::DrWrite, 8, 7, 0x2000420),
                                           Acc(AccessKind::Cr4Write, 8, 4, 0x668)}));

  // Armed once: a second run changes nothing.
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_TRUE(Writes().empty());
}

// With print off the front end never reaches a sink's Print or GetFilter, so
// the records carry empty operations and the printing code is not linked:
// called directly, they touch nothing, even with the debugger channel set up.
TEST_F(DefaultSettings, SinksCarryNoPrintingCodeWhenPrintIsOff) {
  MachineSetDr(2, 0x99CC);
  MachineSetDr(3, 1);
  for (const DebugSink* sink : {&PortSink, &DebuggerSink, &SerialSink, &SerialFifoSink}) {
    uint64_t filter = 0x1234;
    sink->GetFilter(&filter);
    sink->Print("x\n", 2);
    EXPECT_EQ(filter, 0x1234u);
  }
  EXPECT_TRUE(Record().empty());
}

}  // namespace
