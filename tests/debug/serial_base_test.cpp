// SerialSink at the two ends of its base setting: 0xFFFF is still an I/O
// port (port numbers from the low 16 bits), 0x10000 is a memory-mapped UART
// with its registers 4 bytes apart. Built into one test per setting.
#include <gtest/gtest.h>

#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "emu/devices/uart.h"
#include "tests/debug/debug_test_util.h"

namespace {

using namespace debug_test;

static_assert(PcdDebugSerialBase == 0xFFFF || PcdDebugSerialBase == 0x10000);

TEST(SerialBase, RegistersFollowTheBase) {
  emu::Platform platform;
  EmuUart uart;
  if (PcdDebugSerialBase == 0x10000) {
    ASSERT_TRUE(UartAttachMmio(&uart, 0x10000, 4));
  }
  MachineLogClear();
  EXPECT_TRUE(SerialPutChar('m'));
  if (PcdDebugSerialBase == 0x10000) {
    EXPECT_EQ(Record(), (std::vector<Io>{{AccessKind::MemRead, 1, 0x10014, 0x60},
                                         {AccessKind::MemWrite, 1, 0x10000, 'm'}}));
    EXPECT_EQ(UartTxCount(&uart), 1u);
    EXPECT_EQ(UartTxAt(&uart, 0), 'm');
  } else {
    // 0xFFFF + 5 wraps round to port 4.
    EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x0004, 0xFF), PortOut(0xFFFF, 1, 'm')}));
  }
}

}  // namespace
