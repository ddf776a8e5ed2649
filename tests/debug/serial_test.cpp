// The two serial sinks on the UART at I/O port 0x3F8: byte streams, bursts
// and the bounded waits on the line status register.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/uart.h"
#include "tests/debug/debug_test_util.h"

namespace {

using namespace debug_test;

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UartAttachIo(&uart_, 0x3F8));
    MachineLogClear();
  }

  std::string Sent() const {
    std::string s;
    for (uint64_t i = 0; i < UartTxCount(&uart_); i++) s.push_back(static_cast<char>(UartTxAt(&uart_, i)));
    return s;
  }

  emu::Platform platform_;
  EmuUart uart_;
};

TEST_F(SerialTest, LineFeedGetsACarriageReturnOnlyThroughSerialSink) {
  SerialSink.Print("a\nb", 3);
  EXPECT_EQ(Sent(), "a\r\nb");
  EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x3FD, 0x60), PortOut(0x3F8, 1, 'a'), PortIn(0x3FD, 0x60),
                                       PortOut(0x3F8, 1, '\r'), PortIn(0x3FD, 0x60), PortOut(0x3F8, 1, '\n'),
                                       PortIn(0x3FD, 0x60), PortOut(0x3F8, 1, 'b')}));
  MachineLogClear();
  SerialFifoSink.Print("a\nb", 3);
  EXPECT_EQ(emu::UartText(), "a\nb");
  EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x3FD, 0x60), PortOut(0x3F8, 1, 'a'), PortOut(0x3F8, 1, '\n'),
                                       PortOut(0x3F8, 1, 'b')}));
}

TEST_F(SerialTest, FortyBytesGoOutAsBurstsOf16_16_8) {
  const std::string text(40, 'q');
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(text.data()), 40), 40u);
  std::vector<Io> expected;
  for (int burst : {16, 16, 8}) {
    expected.push_back(PortIn(0x3FD, 0x60));
    for (int i = 0; i < burst; i++) expected.push_back(PortOut(0x3F8, 1, 'q'));
  }
  EXPECT_EQ(Record(), expected);
}

TEST_F(SerialTest, FifoWaitsForTheTransmitterToRunEmpty) {
  // Holding register empty alone is not enough for a burst.
  UartSetStatus(&uart_, kUartLsrThre, 0x60);
  UartSetReadyAfter(&uart_, 3);
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>("z"), 1), 1u);
  EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x3FD, 0x20), PortIn(0x3FD, 0x20), PortIn(0x3FD, 0x60),
                                       PortOut(0x3F8, 1, 'z')}));
}

TEST_F(SerialTest, LengthZero) {
  // SerialSink: nothing at all. SerialFifoSink: waits for 0x20 and 0x40
  // together, sends nothing, answers 0.
  SerialSink.Print("", 0);
  EXPECT_TRUE(Record().empty());
  UartSetStatus(&uart_, kUartLsrTemt, 0x60);
  UartSetReadyAfter(&uart_, 2);
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(""), 0), 0u);
  EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x3FD, 0x40), PortIn(0x3FD, 0x60)}));
  MachineLogClear();
  EXPECT_EQ(SerialFifoWrite(nullptr, 5), 0u);
  EXPECT_TRUE(Record().empty());
}

TEST_F(SerialTest, PutCharWaitsAtMost2000Reads) {
  const struct {
    uint32_t readyAfter;  // 0: never
    bool written;
    uint64_t reads;
  } cases[] = {{1, true, 1}, {2000, true, 2000}, {2001, false, 2000}, {0, false, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readyAfter);
    UartSetReadyAfter(&uart_, c.readyAfter);
    const uint64_t reads = UartStatusReads(&uart_), sent = UartTxCount(&uart_);
    EXPECT_EQ(SerialPutChar('k'), c.written ? TRUE : FALSE);
    EXPECT_EQ(UartStatusReads(&uart_) - reads, c.reads);
    EXPECT_EQ(UartTxCount(&uart_) - sent, c.written ? 1u : 0u);
  }
}

TEST_F(SerialTest, BusyUartDropsCharactersButNotTheRest) {
  UartSetReadyAfter(&uart_, 0);
  SerialSink.Print("a\n", 2);
  // a, CR and LF each wait their own 2000 reads.
  EXPECT_EQ(UartStatusReads(&uart_), 6000u);
  EXPECT_EQ(UartTxCount(&uart_), 0u);
}

TEST_F(SerialTest, FifoWaitsAtMost65535ReadsPerBurst) {
  const struct {
    uint32_t readyAfter;
    uint64_t result;
    uint64_t reads;
    uint64_t sent;
  } cases[] = {
      // Each of the two bursts waits its own 65,535 reads.
      {65535, 20, 2 * 65535, 20},
      {65536, 0, 65535, 0},
      {0, 0, 65535, 0},
  };
  const std::string text(20, 'f');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readyAfter);
    UartSetReadyAfter(&uart_, c.readyAfter);
    const uint64_t reads = UartStatusReads(&uart_), sent = UartTxCount(&uart_);
    EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size()), c.result);
    EXPECT_EQ(UartStatusReads(&uart_) - reads, c.reads);
    EXPECT_EQ(UartTxCount(&uart_) - sent, c.sent);
  }
}

TEST(SerialWithoutUart, UnclaimedPortsReadReady) {
  emu::Platform platform;
  MachineLogClear();
  EXPECT_TRUE(SerialPutChar('u'));
  EXPECT_EQ(Record(), (std::vector<Io>{PortIn(0x3FD, 0xFF), PortOut(0x3F8, 1, 'u')}));
}

}  // namespace
