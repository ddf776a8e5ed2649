// Debug print switched on with the value 2: everything prints as with 1, but
// the debugger sink no longer answers from the setting alone; it is
// supported only while DR2 holds 0x99CC.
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

static_assert(PcdDebugPrintEnable == 2 && PcdDebugSinkEnable == 1);

bool ChannelWritten() {
  for (const Access& io : Record())
    if (io.kind == AccessKind::PortWriteEx && io.address == 0xC0BF99CC) return true;
  return false;
}

TEST(PrintEnableTwo, DebuggerSinkFollowsDr2) {
  emu::Platform platform;
  EXPECT_TRUE(PortSink.IsSupported());
  for (uint64_t dr2 : {0x0ULL, 0x99CDULL, 0x1000099CCULL, 0x99CCULL}) {
    SCOPED_TRACE(dr2);
    MachineSetDr(2, dr2);
    MachineLogClear();
    EXPECT_EQ(DebuggerSink.IsSupported(), dr2 == 0x99CC ? TRUE : FALSE);
    EXPECT_EQ(Record(), (std::vector<Access>{Acc(AccessKind::DrRead, 8, 2, dr2)}));

    MachineLogClear();
    DebugPrint(0x400, "two\n");
    EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"two\r\n"});
    EXPECT_EQ(ChannelWritten(), dr2 == 0x99CC);

    // Called directly, an unsupported sink's Print returns at once.
    MachineLogClear();
    DebuggerSink.Print("d", 1);
    EXPECT_EQ(ChannelWritten(), dr2 == 0x99CC);
  }
}

TEST(PrintEnableTwo, ConstructorArmsOnlyWithDr2Set) {
  emu::Platform platform;
  MachineSetDr(2, 0);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_TRUE(Writes().empty());

  MachineSetDr(2, 0x99CC);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_EQ(Writes(), (std::vector<Access>{
                          Acc(AccessKind::MsrWrite, 8, 0xC001100A, 1), Acc(AccessKind::DrWrite, 8, 2, 0x99CC),
                          Acc(AccessKind::DrWrite, 8, 7, 0x2000420), Acc(AccessKind::Cr4Write, 8, 4, 0x8)}));
}

}  // namespace
