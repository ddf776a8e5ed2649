// The debug print front end on tables of fake sinks: who is asked what, in
// which order, and which bytes each matching sink receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "debug/debug_config.h"
#include "debug/debug_print.h"
#include "emu/platform.h"

namespace {

static_assert(PcdDebugPrintEnable == 1, "built with debug print on");

// What the fake sinks were asked, in order: "S1" IsSupported of sink 1,
// "I1" Init, "F1" GetFilter, "P1" Print.
std::vector<std::string> gCalls;

// The defaults describe a sink that is supported and leaves the filter as it finds it; a test
// changes only what it needs.
struct Fake {
  bool supported = true;
  bool replaceFilter = false;
  uint64_t filter = 0;
  std::vector<uint64_t> filtersSeen;  // the value each GetFilter found
  std::vector<std::string> texts;
  std::vector<const char*> pointers;  // the caller's buffer: compared, never read
};
Fake gFakes[4];

// A sink's operations take no context argument, so the number is built into each function as N,
// which also selects the entry of gFakes.
template <int N>
BOOLEAN FakeSupported() {
  gCalls.push_back("S" + std::to_string(N));
  return gFakes[N].supported ? TRUE : FALSE;
}
template <int N>
void FakeInit() {
  gCalls.push_back("I" + std::to_string(N));
}
template <int N>
void FakeFilter(uint64_t* filter) {
  gCalls.push_back("F" + std::to_string(N));
  // Noted before any replacement, so that filtersSeen shows what the front end passed in and not
  // what the sink made of it.
  gFakes[N].filtersSeen.push_back(*filter);
  if (gFakes[N].replaceFilter) *filter = gFakes[N].filter;
}
template <int N>
void FakePrint(const char* text, uint64_t length) {
  gCalls.push_back("P" + std::to_string(N));
  // Copied by length, so the check does not depend on a terminating zero or on the buffer
  // outliving the call.
  gFakes[N].texts.push_back(std::string(text, length));
  gFakes[N].pointers.push_back(text);
}
template <int N>
constexpr DebugSink kFake = {FakeSupported<N>, FakeInit<N>, FakeFilter<N>, FakePrint<N>};

const DebugSink* const kFour[] = {&kFake<0>, &kFake<1>, &kFake<2>, &kFake<3>, nullptr};
const DebugSink* const kNone[] = {nullptr};

void ToSinks(const DebugSink* const* list, uint64_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugPrintToSinks(list, level, format, args);
  va_end(args);
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    // gFakes and gCalls are globals shared by all tests here; without the reset, one test's
    // settings and calls would show up in the next.
    for (Fake& f : gFakes) f = Fake();
  }
  emu::Platform platform_;
};

using Calls = std::vector<std::string>;

TEST_F(FrontEnd, AnySinkSupportedAsksEveryEntry) {
  gFakes[0].supported = true;
  gFakes[1].supported = false;
  EXPECT_TRUE(AnySinkSupported(kFour));
  // Sink 0 already says yes, yet sinks 1 to 3 are still asked: the search does not stop at the
  // first hit.
  EXPECT_EQ(gCalls, (Calls{"S0", "S1", "S2", "S3"}));

  gCalls.clear();
  for (Fake& f : gFakes) f.supported = false;
  EXPECT_FALSE(AnySinkSupported(kFour));
  EXPECT_EQ(gCalls.size(), 4u);

  EXPECT_FALSE(AnySinkSupported(kNone));
  EXPECT_FALSE(AnySinkSupported(nullptr));
}

// Sink 1 replaces its filter with bit 0, sink 2 is not supported: the
// others start from the build's filter every time.
TEST_F(FrontEnd, EachSupportedSinkIsAskedWithTheBuildFilter) {
  gFakes[1].replaceFilter = true;
  gFakes[1].filter = 0x1;
  gFakes[2].supported = false;
  // The build's filter 0x100401008A300408 contains 0x400 and 0x80000000 but not bit 0. Level 0x400
  // therefore misses sink 1, level 0x1 reaches only sink 1, and the two bits of "both" reach all
  // three supported sinks.
  const struct {
    const char* name;
    uint64_t level;
    Calls prints;
  } cases[] = {
      {"default filter only", 0x400, {"P0", "P3"}},
      {"replaced filter only", 0x1, {"P1"}},
      {"both", 0x1 | 0x80000000, {"P0", "P1", "P3"}},
      // Level 0: nothing is sent, yet every supported sink is asked.
      {"level 0", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    for (Fake& f : gFakes) f.filtersSeen.clear();
    ToSinks(kFour, c.level, "m");
    // The first round asks every sink for support before anything else happens. The second takes
    // one sink at a time through support, filter and print, so P0 comes before S1.
    Calls expected = {"S0", "S1", "S2", "S3", "S0", "F0"};
    auto printed = [&](const char* p) {
      return std::find(c.prints.begin(), c.prints.end(), p) != c.prints.end();
    };
    if (printed("P0")) expected.push_back("P0");
    expected.insert(expected.end(), {"S1", "F1"});
    if (printed("P1")) expected.push_back("P1");
    // Sink 2 answers no, so its filter is not asked for.
    expected.insert(expected.end(), {"S2", "S3", "F3"});
    if (printed("P3")) expected.push_back("P3");
    EXPECT_EQ(gCalls, expected);
    // Sink 3 must still see the build's filter after sink 1 has replaced its own with 0x1; one
    // variable carried along the table would fail here.
    for (int n : {0, 1, 3}) EXPECT_EQ(gFakes[n].filtersSeen, std::vector<uint64_t>{0x100401008A300408ULL});
  }
}

TEST_F(FrontEnd, EverySinkGetsTheSameFormattedBytes) {
  ToSinks(kFour, 0x4000000000000ULL, "v=%d\n", 42);
  for (int n = 0; n < 4; n++) {
    SCOPED_TRACE(n);
    ASSERT_EQ(gFakes[n].texts.size(), 1u);
    // The line feed has become CR LF by the time the sinks see the text, so they need not convert
    // it.
    EXPECT_EQ(gFakes[n].texts[0], "v=42\r\n");
    // Equal pointers show that the message is formatted once and the same buffer is handed to each
    // sink.
    EXPECT_EQ(gFakes[n].pointers[0], gFakes[0].pointers[0]);
  }
}

TEST_F(FrontEnd, EmptyMessageReachesEveryMatchingSink) {
  gFakes[2].supported = false;
  ToSinks(kFour, 0x4000000000000ULL, "");
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    // An empty text is still a Print call, with length 0.
    ASSERT_EQ(gFakes[n].texts.size(), 1u);
    EXPECT_EQ(gFakes[n].texts[0], "");
  }
  EXPECT_TRUE(gFakes[2].texts.empty());
}

TEST_F(FrontEnd, LongMessageIsCutToTheBuffer) {
  const std::string long_text(600, 'x');
  ToSinks(kFour, 0x4000000000000ULL, "%a", long_text.c_str());
  ASSERT_EQ(gFakes[0].texts.size(), 1u);
  // Of the 600 characters the last 89 are dropped, and no second Print delivers them.
  EXPECT_EQ(gFakes[0].texts[0], std::string(511, 'x'));
}

TEST_F(FrontEnd, NoSupportedSinkStopsAfterTheFirstRound) {
  for (Fake& f : gFakes) f.supported = false;
  // A level with every bit set would match any nonzero filter, so the silence comes from the
  // missing support alone.
  ToSinks(kFour, ~0ULL, "m");
  EXPECT_EQ(gCalls, (Calls{"S0", "S1", "S2", "S3"}));
  gCalls.clear();
  DebugInitSinks(kFour);
  EXPECT_EQ(gCalls, (Calls{"S0", "S1", "S2", "S3"}));
}

TEST_F(FrontEnd, InitRunsForSupportedSinksOnly) {
  gFakes[2].supported = false;
  DebugInitSinks(kFour);
  // Like printing, Init asks the whole table first and then each sink again right before its own
  // Init.
  EXPECT_EQ(gCalls, (Calls{"S0", "S1", "S2", "S3", "S0", "I0", "S1", "I1", "S2", "S3", "I3"}));
}

// A table that lost its null entry still ends.
TEST_F(FrontEnd, TableWithoutItsNullEntryEnds) {
  // 265 valid entries and no null. The walk must end after 255; the ten beyond let a slightly
  // longer walk show up as a wrong count instead of a read past the vector.
  std::vector<const DebugSink*> table(255 + 10, &kFake<0>);
  EXPECT_TRUE(AnySinkSupported(table.data()));
  EXPECT_EQ(gCalls.size(), 255u);
}

}  // namespace
