// The real sink table with debug print on: the port sink's frames, the two
// serial sinks on the UART at 0x3F8 and the order in which a message reaches
// the four sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/services.h"
#include "coproc/coproc.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/devices/uart.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "s3save/s3save.h"
#include "tests/support/access.h"

namespace {

using namespace support;

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UartAttachIo(&uart_, 0x3F8));
    MachineLogClear();
  }
  emu::Platform platform_;
  EmuUart uart_;
};

TEST_F(Sinks, TableHoldsTheFourSinksInOrder) {
  EXPECT_EQ(DebugSinkList[0], &PortSink);
  EXPECT_EQ(DebugSinkList[1], &DebuggerSink);
  EXPECT_EQ(DebugSinkList[2], &SerialSink);
  EXPECT_EQ(DebugSinkList[3], &SerialFifoSink);
  EXPECT_EQ(DebugSinkList[4], nullptr);
}

TEST_F(Sinks, MessageReachesAllFourSinksInTableOrder) {
  DebugPrint(0x400, "a\nb%d", 7);
  // The port frame, the debugger channel, then the same UART twice.
  EXPECT_EQ(emu::DebugMessages(), std::vector<std::string>{"a\r\nb7"});
  EXPECT_EQ(emu::UartText(0x3F8), "a\r\r\nb7a\r\nb7");
  const std::vector<Access> writes = Writes();
  ASSERT_GT(writes.size(), 7u);
  auto bytes = [](uint16_t port, const std::string& text) {
    std::vector<Access> out;
    for (char c : text) out.push_back(PortW(port, static_cast<uint8_t>(c), 1));
    return out;
  };
  // The channel's EAX is the address of the front end's buffer, which only
  // the record knows; the text behind it is the message above.
  const Access channel = Acc(AccessKind::PortWriteEx, 4, 0xC0BF99CC, writes[7].value, 5);
  EXPECT_EQ(writes, Concat({{PortW(0x80, 0x5F535452, 4)},
                            bytes(0x80, "a\r\nb7"),
                            {PortW(0x80, 0x5F454E44, 4), channel},
                            bytes(0x3F8, "a\r\r\nb7"),
                            bytes(0x3F8, "a\r\nb7")}));
}

// The build's filter passes exactly its ten bits: 3, 10, 20, 21, 25, 27,
// 31, 40, 50 and 60.
TEST_F(Sinks, DefaultFilterPassesItsTenBits) {
  const unsigned passing[] = {3, 10, 20, 21, 25, 27, 31, 40, 50, 60};
  for (unsigned bit = 0; bit < 64; bit++) {
    SCOPED_TRACE(bit);
    MachineLogClear();
    DebugPrint(1ULL << bit, "m");
    const bool passes = std::find(std::begin(passing), std::end(passing), bit) != std::end(passing);
    EXPECT_EQ(emu::DebugMessages(), passes ? std::vector<std::string>{"m"} : std::vector<std::string>{});
    EXPECT_EQ(emu::UartText(), passes ? "mm" : "");
  }
}

TEST_F(Sinks, LevelOutsideTheFilterSendsNothing) {
  DebugPrint(0x1, "hidden");
  EXPECT_TRUE(Writes().empty());
  // Yet the debugger sink was asked for its filter (it looks at DR3).
  bool dr3 = false;
  for (const Access& io : Record())
    if (io.kind == AccessKind::DrRead && io.address == 3) dr3 = true;
  EXPECT_TRUE(dr3);
}

TEST_F(Sinks, PortSinkFramesTextUnchanged) {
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
    std::vector<Access> expected = {PortW(0x80, 0x5F535452, 4)};
    for (unsigned char ch : c.text) expected.push_back(PortW(0x80, ch, 1));
    expected.push_back(PortW(0x80, 0x5F454E44, 4));
    EXPECT_EQ(Record(), expected);
  }
}

TEST_F(Sinks, PortSinkIsSupportedWithPrintOn) {
  EXPECT_TRUE(PortSink.IsSupported());
  uint64_t filter = 0x1234;
  PortSink.GetFilter(&filter);
  EXPECT_EQ(filter, 0x1234u);
}

// Every message of a subsystem carries its own level bit and no other bit: a
// debugger header whose filter holds only that bit collects all the
// subsystem printed (the port sink, on the build's filter, shows what that
// was); one holding every other bit collects nothing. One process per case,
// so each subsystem starts fresh.
struct LevelCase {
  const char* name;
  uint64_t level;
  bool onlyThatBit;
  void (*run)();  // makes the subsystem print
};

void S3SaveSubsystem() { EXPECT_EQ(S3SaveConstructor(), standard::kSuccess); }
void CoprocSubsystem() {
  uint32_t state = 0;
  EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), standard::kSuccess);
}
void FabricSubsystem() {
  uint64_t base = 0, length = 0x100000;
  FabricMmioAttribute attribute = 0;
  EXPECT_EQ(FabricAddMmioMap(&base, &length, FabricTargetDie(0, 0), &attribute), standard::kSuccess);
}

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class SubsystemLevel : public Sinks, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SubsystemLevel, MessagesCarryTheirOwnLevelBit) {
  const LevelCase& c = GetParam();
  mHobList = nullptr;
  ASSERT_EQ(HeapListConstructor(), standard::kSuccess);
  const uint32_t capacity = 4096;
  AllocateHeapBufferParams p = {513 + capacity, 0xA019, 1, nullptr};
  ASSERT_EQ(AllocateHeapBuffer(&p), 0u);
  std::memset(p.BufferPtr, 0, p.BufferSize);
  auto* h = static_cast<DebuggerHeader*>(p.BufferPtr);
  h->Signature = 0xDB1099CC;
  h->Capacity = capacity;
  h->Enabled = 1;
  h->Buffered = 1;
  h->Filter = c.onlyThatBit ? c.level : ~c.level;
  MachineSetDr(3, 1);
  EmuCoprocSetAnswer(0, 5);
  MachineLogClear();

  c.run();
  const std::string printed = emu::DebugText();
  ASSERT_FALSE(printed.empty());
  ASSERT_LT(printed.size(), capacity);  // collected without a flush
  const std::string collected(reinterpret_cast<char*>(h) + 513, h->Count);
  EXPECT_EQ(collected, c.onlyThatBit ? printed : "");
}

INSTANTIATE_TEST_SUITE_P(Levels, SubsystemLevel,
                         ::testing::Values(LevelCase{"S3SaveOnly", 0x4000000000000ULL, true, S3SaveSubsystem},
                                           LevelCase{"S3SaveOthers", 0x4000000000000ULL, false,
                                                     S3SaveSubsystem},
                                           LevelCase{"CoprocOnly", 0x80000000, true, CoprocSubsystem},
                                           LevelCase{"CoprocOthers", 0x80000000, false, CoprocSubsystem},
                                           LevelCase{"FabricOnly", 0x400, true, FabricSubsystem},
                                           LevelCase{"FabricOthers", 0x400, false, FabricSubsystem}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

}  // namespace
