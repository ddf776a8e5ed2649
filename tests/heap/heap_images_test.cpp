// Heap lists of separate images on one firmware: the list is shared by every
// driver that carries it, and an image whose entry fails withdraws a list
// that lives in its own data before it is unloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "emu/hob_builder.h"
#include "emu/image.h"
#include "emu/standard.h"
#include "tests/heap/heap_test_util.h"

namespace {

using namespace heap_test;
using Bytes = std::vector<uint8_t>;

using AllocateFn = HeapStatus(AllocateHeapBufferParams*);
using LocateFn = HeapStatus(LocateHeapBufferParams*);

Bytes DataAt(void* p, size_t n) { return Bytes(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n); }

TEST(HeapImages, SecondDriverJoinsTheList) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  const Bytes data = Pattern(12, 5);
  mHobList = fw.InstallHobList(emu::HobBuilder().AddHeapHob(0x500, data).Bytes());
  ASSERT_EQ(HeapListConstructor(), standard::kSuccess);  // this test binary's driver: the first

  emu::DriverImage image;
  (void)image.Start();
  auto* allocate = image.Fn<AllocateFn>("AllocateHeapBuffer");
  auto* locate = image.Fn<LocateFn>("LocateHeapBuffer");

  HeapListProtocol* list = PublishedList(fw);
  ASSERT_NE(list, nullptr);
  // The image found the HOB's buffer in the shared list and imported nothing.
  Located fromHob = Locate(0x500, locate);
  ASSERT_EQ(fromHob.status, kStatusOk);
  EXPECT_EQ(fromHob.ptr, Locate(0x500).ptr);
  EXPECT_EQ(DataAt(fromHob.ptr, 12), data);
  std::vector<uint32_t> handles = ListHandles(&list->ListHead);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0x500u), 1);

  Allocated byImage = Allocate(0x501, 8, 2, allocate);
  ASSERT_EQ(byImage.status, kStatusOk);
  EXPECT_EQ(Locate(0x501).ptr, byImage.ptr);
  Allocated byBinary = Allocate(0x502, 8, 8);
  ASSERT_EQ(byBinary.status, kStatusOk);
  EXPECT_EQ(Locate(0x502, locate).ptr, byBinary.ptr);
  EXPECT_EQ(Allocate(0x502, 8, 1, allocate).status, kStatusExistsOrNotFound);
  EXPECT_EQ(Allocate(0x501, 8, 1).status, kStatusExistsOrNotFound);
}

TEST(HeapImages, FailedImageWithdrawsItsList) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  const Bytes data = Pattern(12, 9);
  fw.InstallHobList(emu::HobBuilder().AddHeapHob(0x600, data).Bytes());

  // The first image's entry fails when its HSTI table cannot be installed;
  // the dispatcher then unloads it, list head and all.
  emu::DriverImage first;
  fw.FailAlways(emu::Service::InstallMultipleProtocolInterfaces, standard::kDeviceError);
  EXPECT_TRUE(standard::IsError(first.Start()));
  EXPECT_TRUE(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
  void* firstCopy = Locate(0x600, first.Fn<LocateFn>("LocateHeapBuffer")).ptr;
  ASSERT_NE(firstCopy, nullptr);
  first.Unload();
  fw.ClearFailures();

  // The second makes its own list from the HOBs; following the first's head
  // would touch unmapped memory.
  emu::DriverImage second;
  EXPECT_EQ(second.Start(), standard::kSuccess);
  HeapListProtocol* list = PublishedList(fw);
  ASSERT_NE(list, nullptr);
  Located l = Locate(0x600, second.Fn<LocateFn>("LocateHeapBuffer"));
  ASSERT_EQ(l.status, kStatusOk);
  EXPECT_NE(l.ptr, firstCopy);
  EXPECT_EQ(DataAt(l.ptr, 12), data);
  EXPECT_EQ(Allocate(0x601, 4, 1, second.Fn<AllocateFn>("AllocateHeapBuffer")).status, kStatusOk);
  std::vector<uint32_t> handles = ListHandles(&list->ListHead);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0x600u), 1);
}

}  // namespace
