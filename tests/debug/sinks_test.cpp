// The real sink table with debug print on: the port sink's frames, the two
// serial sinks on the UART at 0x3F8 and the order in which a message reaches
// the four sinks.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/uart.h"
#include "tests/debug/debug_test_util.h"

namespace {

using namespace debug_test;

class SinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UartAttachIo(&uart_, 0x3F8));
    MachineLogClear();
  }
  emu::Platform platform_;
  EmuUart uart_;
};

TEST_F(SinksTest, TableHoldsTheFourSinksInOrder) {
  EXPECT_EQ(DebugSinkList[0], &PortSink);
  EXPECT_EQ(DebugSinkList[1], &DebuggerSink);
  EXPECT_EQ(DebugSinkList[2], &SerialSink);
  EXPECT_EQ(DebugSinkList[3], &SerialFifoSink);
  EXPECT_EQ(DebugSinkList[4], nullptr);
}

TEST_F(SinksTest, MessageReachesAllFourSinksInTableOrder) {
  DebugPrint(kDebugLevelFabric, "a\nb%d", 7);
  // The port frame, the debugger channel, then the same UART twice.
  EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"a\r\nb7"});
  EXPECT_EQ(emu::UartText(0x3F8), "a\r\r\nb7a\r\nb7");
  std::vector<Io> writes = Writes();
  ASSERT_EQ(writes.size(), 2 + 5 + 1 + 6 + 5u);
  EXPECT_EQ(writes[0], PortOut(0x80, 4, kPortSinkStart));
  EXPECT_EQ(writes[6], PortOut(0x80, 4, kPortSinkEnd));
  EXPECT_EQ(writes[7].kind, AccessKind::PortWriteEx);
  EXPECT_EQ(writes[7].address, kDebuggerChannelEdx);
  EXPECT_EQ(writes[7].extra, 5u);
  EXPECT_EQ(writes[8], PortOut(0x3F8, 1, 'a'));
}

TEST_F(SinksTest, LevelOutsideTheFilterSendsNothing) {
  static_assert((PcdDebugPrintFilter & 0x1) == 0);
  DebugPrint(0x1, "hidden");
  EXPECT_TRUE(Writes().empty());
  // Yet the debugger sink was asked for its filter (it looks at DR3).
  bool dr3 = false;
  for (const Io& io : Record())
    if (io.kind == AccessKind::DrRead && io.address == 3) dr3 = true;
  EXPECT_TRUE(dr3);
}

TEST_F(SinksTest, PortSinkFramesTextUnchanged) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "hello\r\n"},
      // Marker bytes inside the text are not escaped.
      {"markers", "RTS_DNE_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineLogClear();
    PortSink.Print(c.text.data(), c.text.size());
    std::vector<Io> expected = {PortOut(0x80, 4, kPortSinkStart)};
    for (unsigned char ch : c.text) expected.push_back(PortOut(0x80, 1, ch));
    expected.push_back(PortOut(0x80, 4, kPortSinkEnd));
    EXPECT_EQ(Record(), expected);
  }
}

TEST_F(SinksTest, PortSinkIsSupportedWithPrintOn) {
  EXPECT_TRUE(PortSink.IsSupported());
  uint64_t filter = 0x1234;
  PortSink.GetFilter(&filter);
  EXPECT_EQ(filter, 0x1234u);
}

}  // namespace
