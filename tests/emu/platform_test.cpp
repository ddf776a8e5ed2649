// The per-test platform (binding, access budget, record views) and separate
// driver images on one firmware.
#include "emu/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services.h"
#include "emu/image.h"
#include "emu/standard.h"
#include "entry/entry.h"
#include "heap/heap.h"
#include "hw/processor.h"
#include "s3save/s3save.h"
#include "tests/support/calls.h"

namespace {

TEST(Platform, BindsTheDriverCopyToItsFirmware) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  EXPECT_EQ(mSystemTable, fw.SystemTable());
  EXPECT_EQ(mBootServices, fw.BootServices());
  EXPECT_EQ(mRuntimeServices, fw.SystemTable()->RuntimeServices);
  EXPECT_EQ(mImageHandle, platform.imageHandle());
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(MachinePeekMsr(0x1B), 0xFEE00900u);  // the default devices are there
}

// Each platform starts from the driver copy as a fresh load has it: nothing
// kept from the one before (its S3 record, its heap list, its HOB list, the
// PCD protocol it looked up) reaches the new firmware.
TEST(Platform, AFreshPlatformStartsFromAFreshDriver) {
  {
    emu::Platform first;
    first.firmware().InstallHobList({0xFF, 0xFF, 8, 0, 0, 0, 0, 0});  // the end HOB alone
    ASSERT_EQ(first.firmware().StartImage(DriverEntryPoint, first.imageHandle()), standard::kSuccess);
    AllocateHeapBufferParams made = {16, 0x1234, 4, nullptr};
    ASSERT_EQ(AllocateHeapBuffer(&made), 0u);
    ASSERT_NE(mQelS3LibPrivateData, nullptr);
    ASSERT_NE(mHobList, nullptr);
  }
  emu::Platform second;
  emu::Firmware& fw = second.firmware();
  EXPECT_EQ(mQelS3LibPrivateData, nullptr);
  EXPECT_EQ(mHobList, nullptr);
  LocateHeapBufferParams found = {0x1234, 7, reinterpret_cast<void*>(1)};
  EXPECT_EQ(LocateHeapBuffer(&found), 2u);
  EXPECT_EQ(found.BufferPtr, nullptr);

  support::CallTexts calls(fw);
  calls.msrs = false;
  ASSERT_EQ(fw.StartImage(DriverEntryPoint, second.imageHandle()), standard::kSuccess);
  std::vector<std::string> looked;
  for (const std::string& text : calls.Take())
    if (text.rfind("LocateProtocol(", 0) == 0) looked.push_back(text.substr(0, text.find(',')));
  EXPECT_EQ(looked, (std::vector<std::string>{"LocateProtocol(Pcd", "LocateProtocol(ReadyToLock",
                                              "LocateProtocol(HeapList"}));
  EXPECT_EQ(fw.PcdSetCount(296), 1u);
  EXPECT_EQ(fw.Pcd64(296), reinterpret_cast<uint64_t>(mQelS3LibPrivateData));
  EXPECT_EQ(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
}

// The S3 save record a driver created on an earlier platform is not this
// platform's: a driver that adopts another's record here and then tears down
// gives nothing back, frees nothing and leaves the token as it is.
TEST(Platform, ARecordCreatedOnAnEarlierPlatformIsNotGivenBack) {
  {
    emu::Platform first;
    ASSERT_EQ(first.firmware().StartImage(DriverEntryPoint, first.imageHandle()), standard::kSuccess);
    ASSERT_NE(mQelS3LibPrivateData, nullptr);
  }
  emu::Platform second;
  emu::Firmware& fw = second.firmware();
  QelS3LibPrivateData shared = {};
  fw.SetPcd64(296, reinterpret_cast<uint64_t>(&shared));
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  S3SaveDestructor();
  EXPECT_EQ(fw.Pcd64(296), reinterpret_cast<uint64_t>(&shared));
  EXPECT_EQ(fw.PcdSetCount(296), 0u);
  EXPECT_EQ(fw.CallCount(emu::Service::FreePool), 0u);
  EXPECT_EQ(fw.BadFreeCount(), 0u);
  EXPECT_EQ(mQelS3LibPrivateData, &shared);
}

TEST(Platform, RunBudgetedEndsASpinAndRestoresTheDefault) {
  emu::Platform platform;
  bool after = false;
  EXPECT_FALSE(platform.RunBudgeted(100, [&] {
    for (;;) CpuPause();
    after = true;
  }));
  EXPECT_FALSE(after);
  EXPECT_EQ(emu::AccessesOf(AccessKind::Pause).size(), 100u);

  // Budgets nest, and each jump lands in its own harness.
  bool inner = true;
  EXPECT_TRUE(platform.RunBudgeted(1000, [&] {
    inner = platform.RunBudgeted(10, [] {
      for (;;) CpuIoRead8(0x80);
    });
  }));
  EXPECT_FALSE(inner);

  EXPECT_TRUE(platform.RunBudgeted(10, [] { CpuIoWrite8(0x80, 1); }));
  // Back on the default budget: a long run is not cut short.
  for (int i = 0; i < 10000; i++) CpuIoWrite8(0x80, 2);
  EXPECT_EQ(emu::PortWrites(0x80).size(), 10001u);
}

TEST(Platform, TheDefaultBudgetEndsARunawayTestWithTheLastAccesses) {
  EXPECT_DEATH(
      {
        emu::Platform platform;
        for (;;) CpuIoWrite8(0xE0, 0x42);
      },
      "access budget exhausted(.|\n)*PortWrite8 port 0xE0 value 0x42");
}

TEST(Platform, RecordViewsAndDescriptions) {
  emu::Platform platform;
  CpuIoWrite16(0x80, 0xA5C4);
  CpuMmioWrite32(0x1000, 7);
  CpuMmioRead8(0x2000);
  CpuMsrWrite(0xC001100A, 3);
  EXPECT_EQ(emu::PortWrites(0x80).size(), 1u);
  ASSERT_EQ(emu::MemAccessesIn(0x1000, 0x1000).size(), 1u);
  EXPECT_EQ(emu::MemAccessesIn(0x1000, 0x1001).size(), 2u);
  const auto log = emu::AccessLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(emu::DescribeAccess(log[0]), "PortWrite16 port 0x80 value 0xA5C4");
  EXPECT_EQ(emu::DescribeAccess(log[1]), "MemWrite32 address 0x1000 value 0x7");
  EXPECT_EQ(emu::DescribeAccess(log[3]), "MsrWrite msr 0xC001100A value 0x3");
}

// Two images loaded from the same driver build: each start records the
// tables in its own module state, and both work on the one firmware.
TEST(DriverImage, TwoImagesHaveSeparateStateOnOneFirmware) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  emu::DriverImage first;
  emu::DriverImage second;
  auto handleOf = [](const emu::DriverImage& image) {
    return *static_cast<EFI_HANDLE*>(image.Symbol("mImageHandle"));
  };
  auto* firstServices = static_cast<EFI_BOOT_SERVICES**>(first.Symbol("mBootServices"));
  auto* secondServices = static_cast<EFI_BOOT_SERVICES**>(second.Symbol("mBootServices"));
  ASSERT_NE(firstServices, nullptr);
  ASSERT_NE(secondServices, nullptr);
  EXPECT_NE(firstServices, secondServices);
  EXPECT_NE(firstServices, &mBootServices);
  EXPECT_EQ(*firstServices, nullptr);

  // Whatever the entry makes of the machine, its start-up records come first.
  platform.RunBudgeted(1'000'000, [&] { first.Start(); });
  EXPECT_EQ(*firstServices, fw.BootServices());
  EXPECT_EQ(*secondServices, nullptr);
  EXPECT_EQ(handleOf(first), first.handle());

  platform.RunBudgeted(1'000'000, [&] { second.Start(); });
  EXPECT_EQ(*secondServices, fw.BootServices());
  EXPECT_EQ(handleOf(second), second.handle());
  EXPECT_NE(first.handle(), second.handle());
  EXPECT_EQ(mImageHandle, platform.imageHandle());  // the test binary's copy is untouched

  second.Unload();
  EXPECT_FALSE(second.loaded());
  EXPECT_TRUE(first.loaded());
}

TEST(DriverImage, VariantsLoadAndFindFunctions) {
  emu::Platform platform;
  emu::DriverImage print("print");
  EXPECT_NE(print.Symbol("DriverEntryPoint"), nullptr);
  EXPECT_EQ(print.Symbol("NoSuchSymbolAnywhere"), nullptr);
  EXPECT_DEATH(emu::DriverImage("no_such_variant"), "cannot (read|load)");
}

}  // namespace
