// The co-processor's texts (debug print on in this build).
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "coproc/coproc.h"
#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "heap/heap.h"
#include "tests/coproc/indirect_access.h"
#include "tests/support/stop.h"

namespace {

using namespace coproc_test;

using Messages = std::vector<std::string>;

// Gives the line expected from SendC2PCMD. The cast keeps only the low 32 bits of the address, and
// %X neither pads nor uses lower case, so command 0x14 with a buffer at 0x100002000 reads "[0x14]
// Buffer:0x2000".
std::string SendLine(uint8_t command, uint64_t buffer) {
  char line[64];
  std::snprintf(line, sizeof(line), "Kex.SendC2PCMD [0x%X] Buffer:0x%X\r\n", command,
                static_cast<uint32_t>(buffer));
  return line;
}

// A dump as the messages it is printed in: each group of the text ("0C")
// one message with its blank, each "|" a line break of its own.
void AddDump(Messages& m, const std::string& text) {
  std::istringstream groups(text);
  for (std::string group; groups >> group;) m.push_back(group == "|" ? "\r\n" : group + " ");
}

constexpr const char* kSent = "0C 00 00 00 00 00 00 00 00 00 00 00";

TEST(CoprocPrint, QueryTracesEveryStep) {
  emu::Platform platform;
  EmuCoprocSetAnswer(0, 5);
  uint32_t state = 0;
  ASSERT_EQ(KexMboxBiosQueryHSTIState(&state), kSuccess);

  Messages expected = {"Kex.KexMboxBiosQueryHSTIState\r\n", SendLine(0x14, EmuCoprocPeekBufferAddress())};
  AddDump(expected, kSent);
  expected.push_back("\r\nBuffer dump after CMD finished:\r\n");
  AddDump(expected, "0C 00 00 00 00 00 00 00 05 00 00 00");
  expected.push_back("\r\nKex.SendC2PCMD Exit\r\n");
  expected.push_back("Mbox.Hdr.Sts:0x0 HSTIState:0x5\r\n");
  EXPECT_EQ(emu::DebugMessages(), expected);
}

// A size rewritten by the co-processor does not take the second dump past
// the buffer that was sent.
TEST(CoprocPrint, SecondDumpStaysInsideTheSentBuffer) {
  emu::Platform platform;
  EmuCoprocSetAnswer(0, 5);
  EmuCoprocSetAnswerSize(0x10000);
  uint32_t state = 0;
  ASSERT_EQ(KexMboxBiosQueryHSTIState(&state), kSuccess);
  const Messages m = emu::DebugMessages();
  // Entry line and command line, 12 bytes sent, the heading, 12 bytes again, then the exit line
  // and the result line. A dump that followed the rewritten size would add far more entries.
  ASSERT_EQ(m.size(), 2u + 12 + 1 + 12 + 2);
  // Index 15 is the first byte of the second dump. 0x10000 is stored as 00 00 01 00, so it reads
  // "00 "; an untouched size would give "0C ".
  EXPECT_EQ(m[2 + 12 + 1], "00 ");  // the rewritten size's low byte
  EXPECT_EQ(m[m.size() - 2], "\r\nKex.SendC2PCMD Exit\r\n");
}

// The second dump reads the size afresh: a co-processor that writes back a
// smaller Hdr.Size gets that many bytes dumped.
TEST(CoprocPrint, SecondDumpFollowsASmallerSizeWrittenBack) {
  const struct {
    uint32_t size;
    const char* dump;
  } cases[] = {
      {8, "08 00 00 00 11 00 00 00"},
      {1, "01"},
  };
  for (const auto& [size, dump] : cases) {
    SCOPED_TRACE(size);
    emu::Platform platform;
    EmuCoprocSetAnswer(0x11, 5);
    EmuCoprocSetAnswerSize(size);
    uint32_t state = 0;
    ASSERT_EQ(KexMboxBiosQueryHSTIState(&state), 0x11u);

    Messages expected = {"Kex.KexMboxBiosQueryHSTIState\r\n", SendLine(0x14, EmuCoprocPeekBufferAddress())};
    AddDump(expected, kSent);
    expected.push_back("\r\nBuffer dump after CMD finished:\r\n");
    AddDump(expected, dump);
    expected.push_back("\r\nKex.SendC2PCMD Exit\r\n");
    expected.push_back("Mbox.Hdr.Sts:0x11 HSTIState:0x5\r\n");
    EXPECT_EQ(emu::DebugMessages(), expected);
  }
}

TEST(CoprocPrint, DumpBreaksAfterEvery16Bytes) {
  emu::Platform platform;
  alignas(32) uint8_t buffer[32];
  for (int i = 0; i < 32; i++) buffer[i] = static_cast<uint8_t>(i);
  const uint32_t size = 32;
  std::memcpy(buffer, &size, 4);
  ASSERT_EQ(SendC2PCMD(reinterpret_cast<Mbox*>(buffer), 0x22), TRUE);
  Messages expected = {SendLine(0x22, reinterpret_cast<uintptr_t>(buffer))};
  constexpr const char* kDump =
      "20 00 00 00 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F | 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F |";
  AddDump(expected, kDump);
  expected.push_back("\r\nBuffer dump after CMD finished:\r\n");
  AddDump(expected, kDump);
  expected.push_back("\r\nKex.SendC2PCMD Exit\r\n");
  EXPECT_EQ(emu::DebugMessages(), expected);
}

TEST(CoprocPrint, FailureTexts) {
  const struct {
    const char* name;
    bool noBase;
    bool recovery;
    std::string last;
  } cases[] = {
      {"no base", true, false, "GetKexMboxLocation Error\r\n"},
      {"recovery", false, true, "Recovery flag set, Skip the CMD\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    AttachReleasingDebugger();
    if (c.noBase) EmuCoprocSetBase(0, 0);
    if (c.recovery) EmuCoprocSetRecoveryState(2, 0);
    uint32_t state = 0;
    EXPECT_EQ(KexMboxBiosQueryHSTIState(&state), kDeviceError);
    const Messages m = emu::DebugMessages();
    // The entry line, the command line, 12 dumped bytes and the failure text. The sent buffer is
    // thus dumped before either failure is noticed, and no second dump or exit line follows.
    ASSERT_EQ(m.size(), 2u + 12 + 1);
    EXPECT_EQ(m.back(), c.last);
  }
}

// The entry text goes out before the pointer is tested.
TEST(CoprocPrint, NullPointerPrintsTheEntryTextOnly) {
  emu::Platform platform;
  // The value is EFI_NOT_FOUND: the error bit 63 with code 14.
  EXPECT_EQ(KexMboxBiosQueryHSTIState(nullptr), 0x800000000000000Eu);
  EXPECT_EQ(emu::DebugMessages(), (Messages{"Kex.KexMboxBiosQueryHSTIState\r\n"}));
}

TEST(CoprocPrint, WindowSetUpTexts) {
  emu::Platform platform;
  ASSERT_EQ(HeapListConstructor(), kSuccess);
  EmuCoprocSetBase(0, 0);
  // Drops whatever the heap constructor and the base change recorded, so that the comparison sees
  // the set-up's messages alone.
  MachineLogClear();
  KexBarInitEarlyV2();
  EXPECT_EQ(emu::DebugMessages(), (Messages{"RUK FabricAddMmioMap\r\n",
                                            "  Successfully Allocate MMIO at 0xFEA00000 ~ 0xFEAFFFFF\r\n",
                                            "KexBarInitEarlyV2 Allocate MMIO @0xFEA00000\r\n"}));

  // A second set-up with the base cleared behind the driver's back: the
  // next megabyte down is fine; then break the allocator with a full table.
  EmuCoprocSetBase(0, 0);
  MachineLogClear();
  AttachReleasingDebugger();
  LocateHeapBufferParams p = {0xA03D, 0, nullptr};
  ASSERT_EQ(LocateHeapBuffer(&p), 0u);
  // Slots are 32 bytes apart from offset 256, with UsedTop 16 bytes into each: offset 272 for slot
  // 0 and 304 for slot 1. These offsets are written by hand and must follow any change to the
  // table's layout.
  auto* used = static_cast<uint8_t*>(p.BufferPtr) + 256 + 16;  // below-4 GB slot 0 UsedTop
  const uint64_t full = 0xB00000;
  std::memcpy(used, &full, 8);
  auto* used1 = static_cast<uint8_t*>(p.BufferPtr) + 256 + 32 + 16;  // slot 1 UsedTop
  const uint64_t full1 = 0x70000000;
  std::memcpy(used1, &full1, 8);
  // With both tops overwritten the allocator reports 0x00000 as its biggest size, and the set-up
  // ends with the failure text instead of an address.
  KexBarInitEarlyV2();
  EXPECT_EQ(emu::DebugMessages(),
            (Messages{"RUK FabricAddMmioMap\r\n", "  No enough space, the biggest MMIO size is 0x00000\r\n",
                      "KexBarInitEarlyV2 Allocate MMIO Fail\r\n"}));
}

}  // namespace
