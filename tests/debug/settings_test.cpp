// Debug print under two settings other than the production ones, this file
// built once for each:
// - print on with the value 2: everything prints as with 1, but the
//   debugger sink no longer answers from the setting alone; it is supported
//   only while DR2 holds 0x99CC;
// - print on (1) with the serial sink switched off: neither SerialSink nor
//   the debugger sink is supported, and the debugger sink answers from the
//   settings without reading DR2; the port sink and the FIFO sink still are.
#include <gtest/gtest.h>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "tests/support/access.h"

namespace {

using namespace support;

constexpr bool kPrintTwo = PcdDebugPrintEnable == 2 && PcdDebugSinkEnable == 1;
constexpr bool kSerialOff = PcdDebugPrintEnable == 1 && PcdDebugSinkEnable == 0;
static_assert(kPrintTwo != kSerialOff, "built for one of the two settings");

bool ChannelWritten() {
  for (const Access& io : Record())
    if (io.kind == AccessKind::PortWriteEx && io.address == 0xC0BF99CC) return true;
  return false;
}

TEST(DebugSettings, DebuggerSinkFollowsDr2OnlyWithPrintTwo) {
  emu::Platform platform;
  EXPECT_TRUE(PortSink.IsSupported());
  for (uint64_t dr2 : {0x0ULL, 0x99CDULL, 0x1000099CCULL, 0x99CCULL}) {
    SCOPED_TRACE(dr2);
    const bool armed = kPrintTwo && dr2 == 0x99CC;
    MachineSetDr(2, dr2);
    MachineLogClear();
    EXPECT_EQ(DebuggerSink.IsSupported(), armed ? TRUE : FALSE);
    const std::vector<Access> asked =
        kPrintTwo ? std::vector<Access>{Acc(AccessKind::DrRead, 8, 2, dr2)} : std::vector<Access>{};
    EXPECT_EQ(Record(), asked);

    MachineLogClear();
    DebugPrint(0x400, "two\n");
    EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"two\r\n"});
    EXPECT_EQ(ChannelWritten(), armed);

    // Called directly, an unsupported sink's Print returns at once.
    MachineLogClear();
    DebuggerSink.Print("d", 1);
    EXPECT_EQ(ChannelWritten(), armed);
  }
}

TEST(DebugSettings, SerialSinkOnlyWhenSwitchedOn) {
  emu::Platform platform;
  MachineSetDr(2, 0x99CC);
  EXPECT_EQ(SerialSink.IsSupported(), kSerialOff ? FALSE : TRUE);
  if (!kSerialOff) return;
  EXPECT_FALSE(DebuggerSink.IsSupported());
  MachineLogClear();
  DebugPrint(0x80000000, "a\n");
  EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"a\r\n"});
  EXPECT_EQ(emu::UartText(), "a\r\n");  // the FIFO sink's alone
  for (const Access& io : Record()) {
    EXPECT_NE(io.kind, AccessKind::PortWriteEx);
    EXPECT_NE(io.kind, AccessKind::DrRead);  // the debugger sink answers from the settings
  }
}

TEST(DebugSettings, ConstructorArmsOnlyWithPrintTwoAndDr2Set) {
  emu::Platform platform;
  MachineSetDr(2, 0);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_TRUE(Writes().empty());

  MachineSetDr(2, 0x99CC);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  const std::vector<Access> armed = {
      Acc(AccessKind::MsrWrite, 8, 0xC001100A, 1), Acc(AccessKind::DrWrite, 8, 2, 0x99CC),
      Acc(AccessKind::DrWrite, 8, 7, 0x2000420), Acc(AccessKind::Cr4Write, 8, 4, 0x8)};
  EXPECT_EQ(Writes(), kPrintTwo ? armed : std::vector<Access>{});
}

}  // namespace
