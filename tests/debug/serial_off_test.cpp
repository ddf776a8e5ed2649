// Debug print on with the serial sink switched off: neither SerialSink nor
// the debugger sink is supported; the port sink and the FIFO sink still are.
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

static_assert(PcdDebugPrintEnable == 1 && PcdDebugSinkEnable == 0);

TEST(SerialOff, OnlyThePortAndFifoSinksPrint) {
  emu::Platform platform;
  MachineSetDr(2, 0x99CC);
  EXPECT_FALSE(SerialSink.IsSupported());
  EXPECT_FALSE(DebuggerSink.IsSupported());
  MachineLogClear();
  DebugPrint(0x80000000, "a\n");
  EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"a\r\n"});
  EXPECT_EQ(emu::UartText(), "a\r\n");
  for (const Access& io : Record()) {
    EXPECT_NE(io.kind, AccessKind::PortWriteEx);
    EXPECT_NE(io.kind, AccessKind::DrRead);  // the debugger sink answers from the settings
  }
}

TEST(SerialOff, ConstructorDoesNotArm) {
  emu::Platform platform;
  MachineSetDr(2, 0x99CC);
  MachineLogClear();
  EXPECT_EQ(DebugPrintConstructor(nullptr, nullptr), standard::kSuccess);
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
