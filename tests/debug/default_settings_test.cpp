// Debug print with the production settings: nothing is formatted or sent,
// and the constructor only arms a debugger channel whose DR2 is already set.
#include <gtest/gtest.h>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "tests/debug/debug_test_util.h"

namespace {

using namespace debug_test;

static_assert(PcdDebugPrintEnable == 0 && PcdDebugSinkEnable == 1 && PcdDebugSerialBase == 0x3F8);

class DefaultSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { MachineLogClear(); }
  emu::Platform platform_;
};

TEST_F(DefaultSettingsTest, DebugPrintAsksNoSink) {
  MachineSetDr(2, kDebuggerDr2Port);  // even with the debugger sink supported
  DebugPrint(~0ULL, "%a\n", "text");
  // Every sink's IsSupported would leave a trace (DR2, the UART status).
  EXPECT_TRUE(Record().empty());
}

TEST_F(DefaultSettingsTest, WhichSinksAreSupported) {
  EXPECT_FALSE(PortSink.IsSupported());
  EXPECT_TRUE(SerialSink.IsSupported());
  EXPECT_TRUE(SerialFifoSink.IsSupported());
  MachineSetDr(2, 0x99CD);
  EXPECT_FALSE(DebuggerSink.IsSupported());
  MachineSetDr(2, kDebuggerDr2Port);
  EXPECT_TRUE(DebuggerSink.IsSupported());
}

TEST_F(DefaultSettingsTest, ConstructorArmsOnlyWhenDr2IsSet) {
  MachineSetDr(2, 0);
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Writes().empty());

  MachineSetDr(2, kDebuggerDr2Port);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Writes().size(), 4u);
  EXPECT_TRUE(DebuggerChannelArmed());

  // Armed once: a second run changes nothing.
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DefaultSettingsTest, UnsupportedDebuggerSinkPrintReturnsAtOnce) {
  MachineSetDr(2, 0);
  MachineSetDr(3, 1);
  DebuggerSink.Print("x", 1);
  EXPECT_EQ(Record(), (std::vector<Io>{{AccessKind::DrRead, 8, 2, 0}}));
}

}  // namespace
