// The real sink table with debug print on: the port sink's frames, the two
// serial sinks on the UART at 0x3F8 and the order in which a message reaches
// the four sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "base/services.h"
#include "coproc/coproc.h"
#include "debug/debug_print.h"
#include "debug/debug_sinks.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/devices/uart.h"
#include "emu/platform.h"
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
  std::vector<Access> writes = Writes();
  ASSERT_EQ(writes.size(), 2 + 5 + 1 + 6 + 5u);
  EXPECT_EQ(writes[0], PortW(0x80, 0x5F535452, 4));
  EXPECT_EQ(writes[6], PortW(0x80, 0x5F454E44, 4));
  EXPECT_EQ(writes[7].kind, AccessKind::PortWriteEx);
  EXPECT_EQ(writes[7].address, 0xC0BF99CCu);
  EXPECT_EQ(writes[7].extra, 5u);
  EXPECT_EQ(writes[8], PortW(0x3F8, 'a', 1));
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
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class SubsystemLevel : public Sinks, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SubsystemLevel, MessagesCarryTheirOwnLevelBit) {
  const LevelCase& c = GetParam();
  mHobList = nullptr;
  ASSERT_EQ(HeapListConstructor(), EFI_SUCCESS);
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

  if (c.level == 0x4000000000000ULL) {
    EXPECT_EQ(S3SaveConstructor(), EFI_SUCCESS);
  } else if (c.level == 0x80000000) {
    uint32_t state = 0;
    EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), EFI_SUCCESS);
  } else {
    uint64_t base = 0, length = 0x100000;
    FabricMmioAttribute attribute = 0;
    EXPECT_EQ(FabricAddMmioMap(&base, &length, FabricTargetDie(0, 0), &attribute), EFI_SUCCESS);
  }
  const std::string printed = emu::DebugText();
  ASSERT_FALSE(printed.empty());
  ASSERT_LT(printed.size(), capacity);  // collected without a flush
  const std::string collected(reinterpret_cast<char*>(h) + 513, h->Count);
  EXPECT_EQ(collected, c.onlyThatBit ? printed : "");
}

INSTANTIATE_TEST_SUITE_P(Levels, SubsystemLevel,
                         ::testing::Values(LevelCase{"S3SaveOnly", 0x4000000000000ULL, true},
                                           LevelCase{"S3SaveOthers", 0x4000000000000ULL, false},
                                           LevelCase{"CoprocOnly", 0x80000000, true},
                                           LevelCase{"CoprocOthers", 0x80000000, false},
                                           LevelCase{"FabricOnly", 0x400, true},
                                           LevelCase{"FabricOthers", 0x400, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

}  // namespace
