// The debugger sink with debug print on (so it is supported whatever DR2
// holds): arming the channel, the header in heap buffer 0xA019, direct and
// buffered output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/services.h"
#include "debug/debug_config.h"
#include "debug/debug_sinks.h"
#include "heap/heap.h"
#include "tests/debug/debug_test_util.h"

namespace {

using namespace debug_test;

class DebuggerSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new platform with an empty heap list (table rows start afresh).
  void Fresh() {
    platform_.reset();
    platform_ = std::make_unique<emu::Platform>();
    mHobList = nullptr;
    ASSERT_EQ(HeapListConstructor(), EFI_SUCCESS);
    MachineLogClear();
  }

  // A signed header in heap buffer 0xA019 with room for `capacity` bytes of
  // text (one at least; `room` overrides that), and DR3 set so that the
  // sink looks for it.
  DebuggerHeader* MakeHeader(uint16_t capacity, int room = -1) {
    const int bytes = room >= 0 ? room : std::max<int>(capacity, 1);
    const uint32_t size = static_cast<uint32_t>(kDebuggerDataOffset + bytes);
    AllocateHeapBufferParams p = {size, kDebuggerHeaderHandle, 1, nullptr};
    EXPECT_EQ(AllocateHeapBuffer(&p), kHeapOk);
    auto* h = static_cast<DebuggerHeader*>(p.BufferPtr);
    h->Signature = kDebuggerHeaderSignature;
    h->Capacity = capacity;
    h->Enabled = 1;
    h->Filter = 0x1;
    MachineSetDr(3, 0x1);
    MachineLogClear();
    return h;
  }

  static uint8_t* Data(DebuggerHeader* h) { return reinterpret_cast<uint8_t*>(h) + kDebuggerDataOffset; }

  static Io Channel(const void* p, uint32_t length) {
    return {AccessKind::PortWriteEx, 4, kDebuggerChannelEdx,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), length};
  }

  uint64_t Filter() {
    uint64_t filter = PcdDebugPrintFilter;
    DebuggerSink.GetFilter(&filter);
    return filter;
  }

  std::unique_ptr<emu::Platform> platform_;
};

TEST_F(DebuggerSinkTest, SupportedWithPrintOnWhateverDr2Holds) {
  MachineSetDr(2, 0);
  EXPECT_TRUE(DebuggerSink.IsSupported());
  EXPECT_TRUE(Record().empty());  // answered from the setting alone
}

TEST_F(DebuggerSinkTest, InitArmsTheChannel) {
  // Other bits set, so that a merge instead of a replacement of DR7, or a
  // lost MSR or CR4 bit, shows.
  const uint64_t msr = 0xF0F0F0F0F0F0F0F0ULL, dr7 = 0xFFFF00FFULL, cr4 = 0x660;
  const struct {
    const char* name;
    uint64_t msr, dr7, cr4;
  } cases[] = {
      {"nothing armed", msr, dr7 & ~kDebuggerDr7, cr4},
      {"MSR bit missing", msr, dr7 | kDebuggerDr7, cr4 | kCr4De},
      {"DR7 R/W2 bits missing", msr | 1, (dr7 | kDebuggerDr7) & ~0x3000000ULL, cr4 | kCr4De},
      {"CR4.DE missing", msr | 1, dr7 | kDebuggerDr7, cr4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineSetMsr(kDebuggerMsr, c.msr);
    MachineSetDr(2, 0x1234);
    MachineSetDr(7, c.dr7);
    MachineSetCr4(c.cr4);
    EXPECT_FALSE(DebuggerChannelArmed());
    MachineLogClear();
    DebuggerSink.Init();
    EXPECT_EQ(Writes(), (std::vector<Io>{{AccessKind::MsrWrite, 8, kDebuggerMsr, c.msr | 1},
                                         {AccessKind::DrWrite, 8, 2, kDebuggerDr2Port},
                                         {AccessKind::DrWrite, 8, 7, kDebuggerDr7},
                                         {AccessKind::Cr4Write, 8, 4, c.cr4 | kCr4De}}));
    EXPECT_TRUE(DebuggerChannelArmed());
  }
}

TEST_F(DebuggerSinkTest, InitLeavesAnArmedChannelAlone) {
  MachineSetMsr(kDebuggerMsr, 1);
  MachineSetDr(2, 0x1234);  // not looked at
  MachineSetDr(7, kDebuggerDr7 | 0xFF);
  MachineSetCr4(kCr4De);
  DebuggerSink.Init();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(MachinePeekDr(2), 0x1234u);
}

TEST_F(DebuggerSinkTest, DirectModeHandsOverTheLow32Bits) {
  static const char text[] = "direct";
  // Direct mode does not read the text, so a length beyond it is harmless.
  DebuggerSink.Print(text, 0x100000006ULL);
  EXPECT_EQ(Writes(), std::vector<Io>{Channel(text, 6)});
}

TEST_F(DebuggerSinkTest, HeaderIsUsedOnlyWhenFoundAndSound) {
  const struct {
    const char* name;
    uint64_t dr3;
    uint32_t signature;
    int room;  // bytes behind the header; the header asks for 8
    bool used;
  } cases[] = {
      {"found", 1, kDebuggerHeaderSignature, 8, true},
      {"DR3 zero", 0, kDebuggerHeaderSignature, 8, false},
      {"wrong signature", 1, 0xDB1099CD, 8, false},
      {"no room for its text", 1, kDebuggerHeaderSignature, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    DebuggerHeader* h = MakeHeader(8, c.room);
    h->Signature = c.signature;
    h->Buffered = 1;
    MachineSetDr(3, c.dr3);
    EXPECT_EQ(Filter(), c.used ? 0x1 : PcdDebugPrintFilter);
    MachineLogClear();
    DebuggerSink.Print("xy", 2);
    // Buffered output starts with the 16-bit write; without a header the
    // text goes out directly.
    std::vector<Io> w = Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].kind, c.used ? AccessKind::PortWrite : AccessKind::PortWriteEx);
  }
}

TEST_F(DebuggerSinkTest, NoHeaderBufferMeansDefaults) {
  MachineSetDr(3, 1);
  EXPECT_EQ(Filter(), PcdDebugPrintFilter);
}

TEST_F(DebuggerSinkTest, DisabledHeaderSilencesButKeepsItsFilter) {
  DebuggerHeader* h = MakeHeader(8);
  h->Enabled = 2;
  h->Filter = 0x77;
  EXPECT_EQ(Filter(), 0x77u);
  MachineLogClear();
  DebuggerSink.Print("text", 4);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DebuggerSinkTest, EnabledDirectHeaderWritesDirectly) {
  DebuggerHeader* h = MakeHeader(8);
  h->Buffered = 0;
  static const char text[] = "abc";
  DebuggerSink.Print(text, 3);
  EXPECT_EQ(Writes(), std::vector<Io>{Channel(text, 3)});
  EXPECT_EQ(h->Count, 0);
}

TEST_F(DebuggerSinkTest, BufferedFlushesTheByteThatFindsItFull) {
  DebuggerHeader* h = MakeHeader(8);
  h->Buffered = 1;
  h->Count = 6;
  std::memcpy(Data(h), "ABCDEF", 6);
  const uint8_t text[] = {'t', '0', '1', '2', '3'};  // t0 .. t4
  DebuggerSink.Print(reinterpret_cast<const char*>(text), 5);

  EXPECT_EQ(Writes(),
            (std::vector<Io>{PortOut(kDebuggerBufferedPort, 2, '0' << 8 | 't'), Channel(Data(h), 8)}));
  EXPECT_EQ(h->Count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Data(h)), 8), "123DEFt0");
}

TEST_F(DebuggerSinkTest, BufferedEdgeCases) {
  const struct {
    const char* name;
    uint16_t capacity, count;
    std::string text;
    uint64_t first16;
    int flushes;
    uint16_t countAfter;
  } cases[] = {
      // The 16-bit write never reads past a short text.
      {"empty text", 8, 2, "", 0, 0, 2},
      {"one byte", 8, 2, "z", 'z', 0, 3},
      // Capacity 0: every byte flushes nothing, then lands in Data[0].
      {"capacity 0", 0, 0, "ab", 'b' << 8 | 'a', 2, 1},
      // A count beyond the capacity is flushed before anything is stored.
      {"count past capacity", 4, 9, "q", 'q', 1, 1},
      {"exactly full", 4, 0, "abcd", 'b' << 8 | 'a', 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    DebuggerHeader* h = MakeHeader(c.capacity);
    h->Count = c.count;
    DebuggerBufferedPrint(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), h);
    std::vector<Io> expected = {PortOut(kDebuggerBufferedPort, 2, c.first16)};
    for (int i = 0; i < c.flushes; i++) expected.push_back(Channel(Data(h), c.capacity));
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(h->Count, c.countAfter);
  }
  MachineLogClear();
  DebuggerBufferedPrint(nullptr, 4, nullptr);
  EXPECT_TRUE(Record().empty());
}

}  // namespace
