// The two serial sinks on the UART at I/O port 0x3F8: byte streams, bursts
// and the bounded waits on the line status register.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/uart.h"
#include "emu/platform.h"
#include "tests/support/access.h"

namespace {

using namespace support;

class Serial : public ::testing::Test {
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

TEST_F(Serial, LineFeedGetsACarriageReturnOnlyThroughSerialSink) {
  SerialSink.Print("a\nb", 3);
  EXPECT_EQ(Sent(), "a\r\nb");
  EXPECT_EQ(Record(),
            (std::vector<Access>{PortR(0x3FD, 0x60, 1), PortW(0x3F8, 'a', 1), PortR(0x3FD, 0x60, 1),
                                 PortW(0x3F8, '\r', 1), PortR(0x3FD, 0x60, 1), PortW(0x3F8, '\n', 1),
                                 PortR(0x3FD, 0x60, 1), PortW(0x3F8, 'b', 1)}));
  MachineLogClear();
  SerialFifoSink.Print("a\nb", 3);
  EXPECT_EQ(emu::UartText(), "a\nb");
  EXPECT_EQ(Record(), (std::vector<Access>{PortR(0x3FD, 0x60, 1), PortW(0x3F8, 'a', 1), PortW(0x3F8, '\n', 1),
                                           PortW(0x3F8, 'b', 1)}));
}

TEST_F(Serial, FortyBytesGoOutAsBurstsOf16_16_8) {
  const std::string text(40, 'q');
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(text.data()), 40), 40u);
  std::vector<Access> expected;
  for (int burst : {16, 16, 8}) {
    expected.push_back(PortR(0x3FD, 0x60, 1));
    for (int i = 0; i < burst; i++) expected.push_back(PortW(0x3F8, 'q', 1));
  }
  EXPECT_EQ(Record(), expected);
}

TEST_F(Serial, FifoWaitsForTheTransmitterToRunEmpty) {
  // Holding register empty alone is not enough for a burst.
  UartSetBitsAfter(&uart_, 1, 3);
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>("z"), 1), 1u);
  EXPECT_EQ(Record(), (std::vector<Access>{PortR(0x3FD, 0x20, 1), PortR(0x3FD, 0x20, 1),
                                           PortR(0x3FD, 0x60, 1), PortW(0x3F8, 'z', 1)}));
}

TEST_F(Serial, LengthZero) {
  // SerialSink: nothing at all. SerialFifoSink: waits for 0x20 and 0x40
  // together, sends nothing, answers 0.
  SerialSink.Print("", 0);
  EXPECT_TRUE(Record().empty());
  UartSetBitsAfter(&uart_, 2, 1);
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(""), 0), 0u);
  EXPECT_EQ(Record(), (std::vector<Access>{PortR(0x3FD, 0x40, 1), PortR(0x3FD, 0x60, 1)}));
  MachineLogClear();
  EXPECT_EQ(SerialFifoWrite(nullptr, 5), 0u);
  EXPECT_TRUE(Record().empty());
}

TEST_F(Serial, PutCharWaitsAtMost2000Reads) {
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

TEST_F(Serial, BusyUartDropsCharactersButNotTheRest) {
  UartSetReadyAfter(&uart_, 0);
  SerialSink.Print("a\n", 2);
  // a, CR and LF each wait their own 2000 reads.
  EXPECT_EQ(UartStatusReads(&uart_), 6000u);
  EXPECT_EQ(UartTxCount(&uart_), 0u);
}

TEST_F(Serial, FifoWaitsAtMost65535ReadsPerBurst) {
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

// Each wait looks at its own bit: SerialPutChar at 0x20 (holding register
// empty), a burst at 0x40 (transmitter empty), the idle wait of length 0 at
// both. A bit that never shows makes only the waits on it run out.
TEST_F(Serial, EachWaitReadsItsOwnBit) {
  const struct {
    const char* name;
    uint32_t holding, transmitter;  // status read from which each bit shows; 0: never
    bool written;
    uint64_t putCharReads;
    bool burst;
    uint64_t burstReads;
    uint64_t idleReads;
  } cases[] = {
      {"holding register empty only", 1, 0, true, 1, false, 65535, 65535},
      {"transmitter empty only", 0, 1, false, 2000, true, 1, 65535},
      {"holding register first", 1, 3, true, 1, true, 3, 3},
      {"transmitter first", 3, 1, true, 3, true, 1, 3},
      {"each on its last read", 2000, 65535, true, 2000, true, 65535, 65535},
  };
  const uint8_t byte = 'w';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t reads = UartStatusReads(&uart_), sent = UartTxCount(&uart_);
    UartSetBitsAfter(&uart_, c.holding, c.transmitter);
    EXPECT_EQ(SerialPutChar(byte), c.written ? TRUE : FALSE);
    EXPECT_EQ(UartStatusReads(&uart_) - reads, c.putCharReads);
    EXPECT_EQ(UartTxCount(&uart_) - sent, c.written ? 1u : 0u);

    reads = UartStatusReads(&uart_);
    sent = UartTxCount(&uart_);
    UartSetBitsAfter(&uart_, c.holding, c.transmitter);
    EXPECT_EQ(SerialFifoWrite(&byte, 1), c.burst ? 1u : 0u);
    EXPECT_EQ(UartStatusReads(&uart_) - reads, c.burstReads);
    EXPECT_EQ(UartTxCount(&uart_) - sent, c.burst ? 1u : 0u);

    reads = UartStatusReads(&uart_);
    UartSetBitsAfter(&uart_, c.holding, c.transmitter);
    EXPECT_EQ(SerialFifoWrite(&byte, 0), 0u);
    EXPECT_EQ(UartStatusReads(&uart_) - reads, c.idleReads);
  }
}

// The first burst goes out; the wait before the second runs out. The bytes
// already sent stay sent, the rest is dropped and the answer is 0.
TEST_F(Serial, FifoTimeoutOnALaterBurst) {
  const std::string text = "0123456789abcdefGHIJKLMNOPQRSTUVwxyz!?#%";
  ASSERT_EQ(text.size(), 40u);
  UartSetStallAfter(&uart_, 16);
  EXPECT_EQ(SerialFifoWrite(reinterpret_cast<const uint8_t*>(text.data()), 40), 0u);
  EXPECT_EQ(Sent(), "0123456789abcdef");
  EXPECT_EQ(UartStatusReads(&uart_), 1u + 65535u);

  // Through the sink the same: nothing reports it, and a later message
  // starts afresh once the UART works again.
  UartSetStallAfter(&uart_, 0);
  UartSetStallAfter(&uart_, 16);
  SerialFifoSink.Print(text.data(), 40);
  EXPECT_EQ(Sent(), "0123456789abcdef0123456789abcdef");
  UartSetStallAfter(&uart_, 0);
  SerialFifoSink.Print("ok", 2);
  EXPECT_EQ(Sent(), "0123456789abcdef0123456789abcdefok");
}

TEST(SerialWithoutUart, UnclaimedPortsReadReady) {
  emu::Platform platform;
  MachineLogClear();
  EXPECT_TRUE(SerialPutChar('u'));
  EXPECT_EQ(Record(), (std::vector<Access>{PortR(0x3FD, 0xFF, 1), PortW(0x3F8, 'u', 1)}));
}

}  // namespace
