// The debugger sink with debug print on (so it is supported whatever DR2
// holds): arming the channel, the header in heap buffer 0xA019, direct and
// buffered output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/services.h"
#include "debug/debug_sinks.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "heap/heap.h"
#include "tests/support/access.h"

namespace {

using namespace support;

constexpr uint32_t kHeaderHandle = 0xA019;
constexpr uint32_t kSignature = 0xDB1099CC;
constexpr uint32_t kDataOffset = 513;
constexpr uint32_t kChannelEdx = 0xC0BF99CC;  // port 0x99CC, 0xC0BF above it
constexpr uint32_t kChannelMsr = 0xC001100A;
constexpr uint64_t kDr2Port = 0x99CC;
constexpr uint64_t kArmedDr7 = 0x2000420;
constexpr uint64_t kCr4De = 0x8;
constexpr uint16_t kBufferedPort = 0xFFED;
constexpr uint64_t kBuildFilter = 0x100401008A300408ULL;

class Debugger : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new platform with an empty heap list (table rows start afresh).
  void Fresh() {
    platform_.reset();
    platform_ = std::make_unique<emu::Platform>();
    mHobList = nullptr;
    ASSERT_EQ(HeapListConstructor(), standard::kSuccess);
    MachineLogClear();
  }

  // A signed, enabled header in heap buffer 0xA019 of `size` bytes (513 and
  // room for `capacity` bytes of text, one at least, unless given), and DR3
  // set so that the sink looks for it.
  DebuggerHeader* MakeHeader(uint16_t capacity, int size = -1) {
    const uint32_t bytes = static_cast<uint32_t>(size >= 0 ? size : kDataOffset + std::max<int>(capacity, 1));
    AllocateHeapBufferParams p = {bytes, kHeaderHandle, 1, nullptr};
    EXPECT_EQ(AllocateHeapBuffer(&p), 0u);
    std::memset(p.BufferPtr, 0, bytes);
    auto* h = static_cast<DebuggerHeader*>(p.BufferPtr);
    h->Signature = kSignature;
    h->Capacity = capacity;
    h->Enabled = 1;
    h->Filter = 0x1;
    MachineSetDr(3, 0x1);
    MachineLogClear();
    return h;
  }

  static uint8_t* Data(DebuggerHeader* h) { return reinterpret_cast<uint8_t*>(h) + kDataOffset; }

  static Access Channel(const void* p, uint32_t length) {
    return Acc(AccessKind::PortWriteEx, 4, kChannelEdx, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)),
               length);
  }

  uint64_t Filter() {
    uint64_t filter = kBuildFilter;
    DebuggerSink.GetFilter(&filter);
    return filter;
  }

  std::unique_ptr<emu::Platform> platform_;
};

TEST_F(Debugger, SupportedWithPrintOnWhateverDr2Holds) {
  MachineSetDr(2, 0);
  EXPECT_TRUE(DebuggerSink.IsSupported());
  EXPECT_TRUE(Record().empty());  // answered from the setting alone
}

TEST_F(Debugger, InitArmsTheChannel) {
  // Other bits set, so that a merge instead of a replacement of DR7, or a
  // lost MSR or CR4 bit, shows.
  const uint64_t msr = 0xF0F0F0F0F0F0F0F0ULL, dr7 = 0xFFFF00FFULL, cr4 = 0x660;
  const struct {
    const char* name;
    uint64_t msr, dr7, cr4;
  } cases[] = {
      {"nothing armed", msr, dr7 & ~kArmedDr7, cr4},
      {"MSR bit missing", msr, dr7 | kArmedDr7, cr4 | kCr4De},
      {"G2 missing", msr | 1, (dr7 | kArmedDr7) & ~0x20ULL, cr4 | kCr4De},
      {"bit 10 missing", msr | 1, (dr7 | kArmedDr7) & ~0x400ULL, cr4 | kCr4De},
      {"R/W2 only 1, not 2", msr | 1, (dr7 | 0x1000420ULL) & ~0x2000000ULL, cr4 | kCr4De},
      {"CR4.DE missing", msr | 1, dr7 | kArmedDr7, cr4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineSetMsr(kChannelMsr, c.msr);
    MachineSetDr(2, 0x1234);
    MachineSetDr(7, c.dr7);
    MachineSetCr4(c.cr4);
    EXPECT_FALSE(DebuggerChannelArmed());
    MachineLogClear();
    DebuggerSink.Init();
    EXPECT_EQ(Writes(), (std::vector<Access>{Acc(AccessKind::MsrWrite, 8, kChannelMsr, c.msr | 1),
                                             Acc(AccessKind::DrWrite, 8, 2, kDr2Port),
                                             Acc(AccessKind::DrWrite, 8, 7, kArmedDr7),
                                             Acc(AccessKind::Cr4Write, 8, 4, c.cr4 | kCr4De)}));
    EXPECT_TRUE(DebuggerChannelArmed());
  }
}

TEST_F(Debugger, InitLeavesAnArmedChannelAlone) {
  MachineSetMsr(kChannelMsr, 1);
  MachineSetDr(2, 0x1234);  // not looked at
  MachineSetDr(7, kArmedDr7 | 0xFF);
  MachineSetCr4(kCr4De);
  DebuggerSink.Init();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(MachinePeekDr(2), 0x1234u);
}

TEST_F(Debugger, DirectModeHandsOverTheLow32Bits) {
  static const char text[] = "direct";
  // Direct mode does not read the text, so a length beyond it is harmless.
  DebuggerSink.Print(text, 0x100000006ULL);
  EXPECT_EQ(Writes(), std::vector<Access>{Channel(text, 6)});
}

// The header counts once its buffer holds the fixed 513 bytes, however short
// the data area behind them: its filter and its Enabled switch then apply.
TEST_F(Debugger, HeaderIsFoundByItsFixedPart) {
  const struct {
    const char* name;
    uint64_t dr3;
    uint32_t signature;
    int size;  // of the heap buffer; the header asks for 8 bytes of text
    bool used;
  } cases[] = {
      {"room for its text", 1, kSignature, 513 + 8, true},
      {"short data area", 1, kSignature, 513 + 2, true},
      {"fixed part only", 1, kSignature, 513, true},
      // DR3 has only to be nonzero: a value with none of its low 32 bits set.
      {"DR3 any nonzero value", 0x100000000ULL, kSignature, 513 + 8, true},
      {"DR3 zero", 0, kSignature, 513 + 8, false},
      {"wrong signature", 1, 0xDB1099CD, 513 + 8, false},
      {"shorter than the fixed part", 1, kSignature, 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    DebuggerHeader* h = MakeHeader(8, c.size);
    h->Signature = c.signature;
    h->Enabled = 2;
    MachineSetDr(3, c.dr3);
    EXPECT_EQ(Filter(), c.used ? 0x1 : kBuildFilter);
    DebuggerHeader* found = nullptr;
    EXPECT_EQ(FindDebuggerHeader(&found), c.used ? TRUE : FALSE);
    EXPECT_EQ(found, c.used ? h : nullptr);
    // A header switched off silences the sink; without one the text goes
    // out directly.
    static const char text[] = "xy";
    MachineLogClear();
    DebuggerSink.Print(text, 2);
    EXPECT_EQ(Writes(), c.used ? std::vector<Access>{} : std::vector<Access>{Channel(text, 2)});
  }
}

TEST_F(Debugger, NoHeaderBufferMeansDefaults) {
  MachineSetDr(3, 1);
  EXPECT_EQ(Filter(), kBuildFilter);
  DebuggerHeader* found = nullptr;
  EXPECT_FALSE(FindDebuggerHeader(&found));
}

TEST_F(Debugger, DisabledHeaderSilencesButKeepsItsFilter) {
  DebuggerHeader* h = MakeHeader(8);
  h->Enabled = 2;
  h->Filter = 0x77;
  EXPECT_EQ(Filter(), 0x77u);
  MachineLogClear();
  DebuggerSink.Print("text", 4);
  EXPECT_TRUE(Writes().empty());
}

// Only Buffered = 1 collects; any other value writes directly.
TEST_F(Debugger, EnabledDirectHeaderWritesDirectly) {
  for (uint8_t buffered : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int{buffered});
    Fresh();
    // Direct mode stores nothing, so a short data area does not matter.
    DebuggerHeader* h = MakeHeader(8, 513);
    h->Buffered = buffered;
    static const char text[] = "abc";
    DebuggerSink.Print(text, 3);
    EXPECT_EQ(Writes(), std::vector<Access>{Channel(text, 3)});
    EXPECT_EQ(h->Count, 0);
  }
}

TEST_F(Debugger, BufferedFlushesTheByteThatFindsItFull) {
  DebuggerHeader* h = MakeHeader(8);
  h->Buffered = 1;
  h->Count = 6;
  std::memcpy(Data(h), "ABCDEF", 6);
  const uint8_t text[] = {'t', '0', '1', '2', '3'};  // t0 .. t4
  DebuggerSink.Print(reinterpret_cast<const char*>(text), 5);

  EXPECT_EQ(Writes(), (std::vector<Access>{PortW(kBufferedPort, '0' << 8 | 't', 2), Channel(Data(h), 8)}));
  EXPECT_EQ(h->Count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Data(h)), 8), "123DEFt0");
}

TEST_F(Debugger, BufferedEdgeCases) {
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
    std::vector<Access> expected = {PortW(kBufferedPort, c.first16, 2)};
    for (int i = 0; i < c.flushes; i++) expected.push_back(Channel(Data(h), c.capacity));
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(h->Count, c.countAfter);
  }
  for (bool withHeader : {false, true}) {
    SCOPED_TRACE(withHeader);
    Fresh();
    DebuggerHeader* h = withHeader ? MakeHeader(8) : nullptr;
    DebuggerBufferedPrint(nullptr, 4, h);
    DebuggerBufferedPrint(reinterpret_cast<const uint8_t*>("ab"), 2, nullptr);
    EXPECT_TRUE(Record().empty());
  }
}

// Text is stored only where the buffer has room for the Capacity: a header
// whose data area is too short, or one that is not heap buffer 0xA019, gets
// the 16-bit write and nothing else.
TEST_F(Debugger, BufferedStoresNeedRoomForTheCapacity) {
  const struct {
    const char* name;
    uint16_t capacity;
    int size;
    bool stored;
  } cases[] = {
      {"room for all 8", 8, 513 + 8, true},
      {"one byte short", 8, 513 + 7, false},
      {"capacity 0 with one byte", 0, 513 + 1, true},
      {"capacity 0 without", 0, 513, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    DebuggerHeader* h = MakeHeader(c.capacity, c.size);
    h->Buffered = 1;
    h->Count = 0;
    DebuggerSink.Print("kl", 2);
    std::vector<Access> expected = {PortW(kBufferedPort, 'l' << 8 | 'k', 2)};
    // Capacity 0: each byte flushes nothing first, then lands in Data[0].
    if (c.stored && c.capacity == 0) expected.insert(expected.end(), 2, Channel(Data(h), 0));
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(h->Count, c.stored ? (c.capacity == 0 ? 1 : 2) : 0);
    if (c.stored) {
      EXPECT_EQ(Data(h)[0], c.capacity == 0 ? 'l' : 'k');
    }
  }

  // A header of the caller's own, not the one in the heap list.
  Fresh();
  (void)MakeHeader(8);
  alignas(8) uint8_t own[513 + 8] = {};
  auto* other = reinterpret_cast<DebuggerHeader*>(own);
  other->Signature = kSignature;
  other->Capacity = 8;
  DebuggerBufferedPrint(reinterpret_cast<const uint8_t*>("kl"), 2, other);
  EXPECT_EQ(Writes(), std::vector<Access>{PortW(kBufferedPort, 'l' << 8 | 'k', 2)});
  EXPECT_EQ(other->Count, 0);
  EXPECT_EQ(own[513], 0);
}

// A debugger on port 0x99CC that enlarges Capacity while it holds the flush.
struct EnlargingDebugger {
  DebuggerHeader* header;
  std::vector<std::string> flushed;
  static void Write(void* context, uint64_t offset, unsigned width, uint64_t value) {
    auto* d = static_cast<EnlargingDebugger*>(context);
    d->flushed.push_back(std::string(reinterpret_cast<char*>(d->header) + 513, 8));
    d->header->Capacity = 0x4000;
  }
};

TEST_F(Debugger, CapacityIsReadOnceForTheWholeMessage) {
  DebuggerHeader* h = MakeHeader(8);  // room for exactly 8 bytes
  h->Buffered = 1;
  h->Count = 8;
  std::memcpy(Data(h), "01234567", 8);
  EnlargingDebugger debugger = {h, {}};
  MachineDevice device = {true, 0x99CC, 1, &debugger, nullptr, EnlargingDebugger::Write};
  ASSERT_TRUE(MachineAttach(&device));

  DebuggerSink.Print("abcdefghijkl", 12);
  // The first byte flushes the full buffer; after eight more the buffer is
  // full again by the capacity of the message's start, however large the
  // debugger has made it since.
  EXPECT_EQ(Writes(), (std::vector<Access>{PortW(kBufferedPort, 'b' << 8 | 'a', 2), Channel(Data(h), 8),
                                           Channel(Data(h), 8)}));
  EXPECT_EQ(debugger.flushed, (std::vector<std::string>{"01234567", "abcdefgh"}));
  EXPECT_EQ(h->Count, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Data(h)), 8), "ijklefgh");
  MachineDetach(&debugger);
}

}  // namespace
