// Two copies of the driver in one boot: the second finds the table the first
// published, adds its verified bits there and tears down only its own
// start-up; after a first copy whose entry failed, the second owns the S3
// save close.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "heap/heap.h"
#include "s3save/s3save.h"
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

  // The platform table's verified byte 4.
  constexpr size_t kVerified4 = standard::kPlatformVerifiedOffset + standard::kPlatformVerifiedByte;
  ASSERT_EQ(published.at(kVerified4), 0x01);

  EmuCoprocSetAnswer(0, 0x4);
  EXPECT_EQ(second.Start(), standard::kAlreadyStarted);
  EXPECT_EQ(AdapterInfos(fw).size(), 1u);
  // The second image's verified bits are ORed into the first table, which
  // keeps everything else.
  Bytes expected = published;
  expected[kVerified4] = 0x05;
  EXPECT_EQ(ReadTable(aips[0]), expected);
  // The second image joined the first one's S3 save record and made no
  // events of its own: its tear-down leaves the first image's events open.
  EXPECT_EQ(fw.OpenEventCount(), eventsAfterFirst);
  EXPECT_TRUE(fw.CloseCalls().empty());
  EXPECT_EQ(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
  EXPECT_EQ(fw.BadFreeCount(), 0u);
  // Nor does it give back the record it adopted.
  EXPECT_EQ(fw.PcdSetCount(296), 1u);
  EXPECT_TRUE(fw.IsLive(reinterpret_cast<void*>(fw.Pcd64(296))));
}

// The first image to start fails after its S3 save start-up made the record
// (no handle takes the HSTI instance). It gives the record back, so the
// image that starts next makes a record and events of its own, and at
// ready-to-boot the S3 save table goes to SMM once.
TEST(TwoImages, AfterAFailedFirstEntryTheNextClosesTheS3TableOnce) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  emu::DriverImage first;
  emu::DriverImage second;

  fw.FailAlways(emu::Service::InstallMultipleProtocolInterfaces, standard::kOutOfResources);
  ASSERT_EQ(first.Start(), standard::kOutOfResources);
  fw.ClearFailures();
  first.Unload();  // as the dispatcher does after a failed entry
  const auto sets = fw.Calls({emu::Service::PcdSet64});
  ASSERT_EQ(sets.size(), 2u);
  const auto* given = reinterpret_cast<const void*>(sets[0].args.at(1));
  EXPECT_EQ(sets[1].args, (std::vector<uint64_t>{296, 0}));
  EXPECT_FALSE(fw.IsLive(given)) << "the record given back is freed";
  EXPECT_EQ(fw.OpenEventCount(), 0u);

  ASSERT_EQ(second.Start(), standard::kSuccess);
  auto* record = reinterpret_cast<QelS3LibPrivateData*>(fw.Pcd64(296));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.PcdSetCount(296), 3u);
  EXPECT_EQ(fw.OpenEventCount(), 2u);

  uint8_t* table = emu::NewS3SaveTable(fw, emu::S3SaveTableLayout{});
  ASSERT_NE(table, nullptr);
  record->Table = reinterpret_cast<QelS3SaveTable*>(table);  // as the platform's other drivers do
  alignas(8) uint8_t comm[64] = {};
  fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm));
  fw.InstallSmmCommunication();
  fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
  ASSERT_EQ(fw.SmmMessages().size(), 1u);
  uint64_t named = 0;
  std::memcpy(&named, fw.SmmMessages()[0].bytes.data() + 32, sizeof named);
  EXPECT_EQ(named, reinterpret_cast<uint64_t>(record));
  EXPECT_EQ(record->TableClosed, 1);
}

}  // namespace
