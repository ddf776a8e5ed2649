// SerialSink at the two ends of its base setting, with debug print on: 0xFFFF
// is still an I/O port (port numbers from the low 16 bits), 0x10000 is a
// memory-mapped UART with its registers 4 bytes apart. Built into one test
// per setting.
#include <gtest/gtest.h>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/uart.h"
#include "emu/platform.h"
#include "tests/support/access.h"

namespace {

using namespace support;

static_assert(PcdDebugPrintEnable == 1);
static_assert(PcdDebugSerialBase == 0xFFFF || PcdDebugSerialBase == 0x10000);
constexpr bool kMmio = PcdDebugSerialBase == 0x10000;

TEST(SerialBase, RegistersFollowTheBase) {
  emu::Platform platform;
  EmuUart uart;
  if (kMmio) {
    ASSERT_TRUE(UartAttachMmio(&uart, 0x10000, 4));
  }
  MachineLogClear();
  EXPECT_TRUE(SerialPutChar('m'));
  if (kMmio) {
    EXPECT_EQ(Record(), (std::vector<Access>{Acc(AccessKind::MemRead, 1, 0x10014, 0x60),
                                             Acc(AccessKind::MemWrite, 1, 0x10000, 'm')}));
    EXPECT_EQ(UartTxCount(&uart), 1u);
    EXPECT_EQ(UartTxAt(&uart, 0), 'm');
  } else {
    // 0xFFFF + 5 wraps round to port 4.
    EXPECT_EQ(Record(), (std::vector<Access>{PortR(0x0004, 0xFF, 1), PortW(0xFFFF, 'm', 1)}));
  }
}

// A message through the front end reaches the UART at the base, every
// character after its own status read, a CR before each LF; the FIFO sink
// still writes to port 0x3F8.
TEST(SerialBase, MessagesReachTheUartAtTheBase) {
  emu::Platform platform;
  EmuUart uart;
  if (kMmio) {
    ASSERT_TRUE(UartAttachMmio(&uart, 0x10000, 4));
  }
  MachineLogClear();
  DebugPrint(0x400, "a\n");
  std::vector<Access> expected;
  for (char c : std::string("a\r\r\n")) {
    if (kMmio) {
      expected.push_back(Acc(AccessKind::MemRead, 1, 0x10014, 0x60));
      expected.push_back(Acc(AccessKind::MemWrite, 1, 0x10000, static_cast<uint8_t>(c)));
    } else {
      expected.push_back(PortR(0x0004, 0xFF, 1));
      expected.push_back(PortW(0xFFFF, static_cast<uint8_t>(c), 1));
    }
  }
  std::vector<Access> serial;
  for (const Access& io : Record()) {
    const bool mmio = io.kind == AccessKind::MemRead || io.kind == AccessKind::MemWrite;
    const bool port = (io.kind == AccessKind::PortRead && io.address == 0x0004) ||
                      (io.kind == AccessKind::PortWrite && io.address == 0xFFFF);
    if (mmio || port) serial.push_back(io);
  }
  EXPECT_EQ(serial, expected);
  if (kMmio) {
    EXPECT_EQ(UartTxCount(&uart), 4u);
  }
  EXPECT_EQ(emu::UartText(0x3F8), "a\r\n");
  EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"a\r\n"});
}

}  // namespace
