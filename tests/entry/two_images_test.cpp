// Two copies of the driver in one boot: the second finds the table the first
// published, adds its verified bits there and tears down only its own
// start-up.
#include <gtest/gtest.h>

#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "heap/heap.h"
#include "tests/hsti/hsti_test_util.h"

namespace {

using namespace hsti_test;

TEST(TwoImages, SecondRunFindsTheFirstTable) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  emu::DriverImage first;
  emu::DriverImage second;

  EmuCoprocSetAnswer(0, 0x1);
  ASSERT_EQ(first.Start(), standard::kSuccess);
  auto aips = AdapterInfos(fw);
  ASSERT_EQ(aips.size(), 1u);
  const Bytes published = ReadTable(aips[0]);
  const size_t eventsAfterFirst = fw.OpenEventCount();

  ASSERT_EQ(published.at(540), 0x01);

  EmuCoprocSetAnswer(0, 0x4);
  EXPECT_EQ(second.Start(), standard::kAlreadyStarted);
  EXPECT_EQ(AdapterInfos(fw).size(), 1u);
  // The second image's verified bits are ORed into the first table, which
  // keeps everything else.
  Bytes expected = published;
  expected[540] = 0x05;
  EXPECT_EQ(ReadTable(aips[0]), expected);
  // The second image joined the first one's S3 save record and made no
  // events of its own: its tear-down leaves the first image's events open.
  EXPECT_EQ(fw.OpenEventCount(), eventsAfterFirst);
  EXPECT_TRUE(fw.CloseCalls().empty());
  EXPECT_EQ(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
  EXPECT_EQ(fw.BadFreeCount(), 0u);
}

}  // namespace
