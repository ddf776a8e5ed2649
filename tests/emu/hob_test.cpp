// The HOB builder's byte layout and the installed HOB list.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/firmware.h"
#include "emu/hob_builder.h"
#include "emu/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Get(const uint8_t* p, size_t offset, size_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p + offset, width);
  return v;
}
uint64_t Get(const Bytes& b, size_t offset, size_t width) {
  EXPECT_LE(offset + width, b.size());
  return Get(b.data(), offset, width);
}

TEST(HobBuilder, ListOpensWithTheHandoffHobAndEndsWithTheEndHob) {
  const Bytes b = emu::HobBuilder().AddGuidHob(kPcdProtocolGuid, {1, 2, 3}).Bytes();
  ASSERT_EQ(b.size(), 56u + 32u + 8u);
  EXPECT_EQ(Get(b, 0, 2), 1u);  // handoff
  EXPECT_EQ(Get(b, 2, 2), 56u);
  EXPECT_EQ(Get(b, 8, 4), 9u);   // version
  EXPECT_EQ(Get(b, 48, 8), 0u);  // EfiEndOfHobList: set when installed
  EXPECT_EQ(Get(b, 56, 2), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Get(b, 58, 2), 32u);  // 24 + 3 rounded up to 8
  EXPECT_EQ(std::memcmp(b.data() + 64, &kPcdProtocolGuid, 16), 0);
  EXPECT_EQ(Get(b, 80, 3), 0x030201u);
  EXPECT_EQ(Get(b, 83, 5), 0u);  // padding
  EXPECT_EQ(Get(b, 88, 2), 0xFFFFu);
  EXPECT_EQ(Get(b, 90, 2), 8u);

  EXPECT_EQ(emu::HobBuilder().Bytes(false, false).size(), 0u);
  const Bytes bare = emu::HobBuilder().AddRaw({9, 9}).Bytes(false, false);
  EXPECT_EQ(bare, (Bytes{9, 9}));
}

TEST(HobBuilder, HeapHobLayoutAndLengthOverride) {
  const Bytes b = emu::HobBuilder().AddHeapHob(0xA03D, {0xAA, 0xBB}, 2, 0).Bytes(false, false);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Get(b, 0, 2), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Get(b, 2, 2), 48u);
  EXPECT_EQ(std::memcmp(b.data() + 8, &emu::kHeapHobGuid, 16), 0);
  EXPECT_EQ(Get(b, 24, 4), 0x50414548u);  // signature
  EXPECT_EQ(Get(b, 28, 4), 0xA03Du);
  EXPECT_EQ(Get(b, 32, 4), 2u);  // BufferSize
  EXPECT_EQ(Get(b, 36, 1), 2u);  // persistence
  EXPECT_EQ(Get(b, 37, 1), 0u);  // valid
  EXPECT_EQ(Get(b, 40, 2), 0xBBAAu);

  const Bytes odd = emu::HobBuilder().AddHeapHob(1, {}, 1, 1, 0x12345678, 12).Bytes(false, false);
  ASSERT_EQ(odd.size(), 40u);  // the bytes stay whole; only the length field lies
  EXPECT_EQ(Get(odd, 2, 2), 12u);
  EXPECT_EQ(Get(odd, 24, 4), 0x12345678u);
}

TEST(HobList, InstallPointsTheHandoffHobAtTheEndHob) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  const Bytes bytes = emu::HobBuilder().AddHeapHob(5, {1, 2, 3, 4, 5}).Bytes();
  uint8_t* list = static_cast<uint8_t*>(fw.InstallHobList(bytes));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
  EXPECT_EQ(Get(list, 48, 8), reinterpret_cast<uint64_t>(list + bytes.size() - 8));
  EXPECT_EQ(std::memcmp(list + 56, bytes.data() + 56, bytes.size() - 56), 0);

  EFI_SYSTEM_TABLE* st = fw.SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[0].VendorGuid, &kHobListGuid, 16), 0);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, list);

  // Without an end HOB the list ends past its last byte; a second list
  // replaces the first entry.
  const Bytes open = emu::HobBuilder().AddGuidHob(kPcdProtocolGuid, {}).Bytes(false);
  uint8_t* second = static_cast<uint8_t*>(fw.InstallHobList(open));
  EXPECT_EQ(Get(second, 48, 8), reinterpret_cast<uint64_t>(second + open.size()));
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, second);

  int other = 0;
  fw.AddConfigurationTable(kPcdProtocolGuid, &other);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &other);
}

TEST(HobList, AMalformedLengthEndsTheWalk) {
  emu::Platform platform;
  // A GUID HOB claiming length 0 ahead of the end HOB: the walk stops there
  // instead of looping, and the list is taken to end past its bytes.
  const Bytes bytes = emu::HobBuilder()
                          .AddGuidHob(kPcdProtocolGuid, {}, 0)
                          .AddRaw({0xFF, 0xFF, 8, 0, 0, 0, 0, 0})
                          .Bytes(false);
  uint8_t* list = static_cast<uint8_t*>(platform.firmware().InstallHobList(bytes));
  EXPECT_EQ(Get(list, 48, 8), reinterpret_cast<uint64_t>(list + bytes.size()));
}

}  // namespace
