// The Adapter Information instance behind a published table: guards, the
// information type, copies handed out, and taking over a new table.
#include <gtest/gtest.h>

#include "emu/platform.h"
#include "emu/standard.h"
#include "tests/hsti/hsti_test_util.h"
#include "tests/support/calls.h"
#include "tools/uefi/hsti_view.h"

namespace {

using namespace hsti_test;

class AdapterInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HstiSetTable(original_.data(), original_.size()), standard::kSuccess);
    aip_ = AdapterInfos(fw())[0];
    inst_ = InstanceOf(aip_);
  }
  emu::Firmware& fw() { return platform_.firmware(); }
  EFI_STATUS Set(const Bytes& t) { return aip_->SetInformation(aip_, &kHstiType, (void*)t.data(), t.size()); }

  static constexpr const EFI_GUID& kHstiType = standard::kHstiInformationTypeGuid<EFI_GUID>;
  emu::Platform platform_;
  const Bytes original_ = MakeTable(3, u"Original");
  EFI_ADAPTER_INFORMATION_PROTOCOL* aip_ = nullptr;
  HstiInstance* inst_ = nullptr;
};

TEST_F(AdapterInfo, NullPointersAreRefusedWithoutWritingOutValues) {
  void* marker = reinterpret_cast<void*>(0x1234);
  void* block = marker;
  UINTN size = 77;
  EXPECT_EQ(aip_->GetInformation(nullptr, &kHstiType, &block, &size), standard::kInvalidParameter);
  EXPECT_EQ(aip_->GetInformation(aip_, nullptr, &block, &size), standard::kInvalidParameter);
  EXPECT_EQ(aip_->GetInformation(aip_, &kHstiType, nullptr, &size), standard::kInvalidParameter);
  EXPECT_EQ(aip_->GetInformation(aip_, &kHstiType, &block, nullptr), standard::kInvalidParameter);
  EXPECT_EQ(block, marker);
  EXPECT_EQ(size, 77u);

  Bytes t = MakeTable(1, u"New");
  EXPECT_EQ(aip_->SetInformation(nullptr, &kHstiType, t.data(), t.size()), standard::kInvalidParameter);
  EXPECT_EQ(aip_->SetInformation(aip_, nullptr, t.data(), t.size()), standard::kInvalidParameter);
  EXPECT_EQ(aip_->SetInformation(aip_, &kHstiType, nullptr, 0), standard::kInvalidParameter);

  EFI_GUID* types = reinterpret_cast<EFI_GUID*>(marker);
  UINTN count = 77;
  EXPECT_EQ(aip_->GetSupportedTypes(nullptr, &types, &count), standard::kInvalidParameter);
  EXPECT_EQ(aip_->GetSupportedTypes(aip_, nullptr, &count), standard::kInvalidParameter);
  EXPECT_EQ(aip_->GetSupportedTypes(aip_, &types, nullptr), standard::kInvalidParameter);
  EXPECT_EQ(types, marker);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(ReadTable(aip_), original_);
}

TEST_F(AdapterInfo, OtherInformationTypesAreUnsupported) {
  // Equal to the HSTI type in one 64-bit half only.
  EFI_GUID halfEqual = kHstiType;
  halfEqual.Data4[7] ^= 1;
  void* block = nullptr;
  UINTN size = 0;
  EXPECT_EQ(aip_->GetInformation(aip_, &halfEqual, &block, &size), standard::kUnsupported);
  EXPECT_EQ(block, nullptr);
  Bytes t = MakeTable(1, u"New");
  EXPECT_EQ(aip_->SetInformation(aip_, &halfEqual, t.data(), t.size()), standard::kUnsupported);
  // The type is looked at before the table: an invalid table of another
  // type is unsupported, not corrupted.
  Bytes version2 = MakeTable(1, u"New");
  PutU32(version2, 0, 2);
  EXPECT_EQ(aip_->SetInformation(aip_, &halfEqual, version2.data(), version2.size()), standard::kUnsupported);
  EXPECT_EQ(aip_->SetInformation(aip_, &halfEqual, version2.data(), 523), standard::kUnsupported);
  EXPECT_EQ(ReadTable(aip_), original_);
}

TEST_F(AdapterInfo, SupportedTypesIsOnePoolGuid) {
  EFI_GUID* types = nullptr;
  UINTN count = 0;
  ASSERT_EQ(aip_->GetSupportedTypes(aip_, &types, &count), standard::kSuccess);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(types, &kHstiType, sizeof(EFI_GUID)), 0);
  const emu::PoolBlock* block = fw().Block(types);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, sizeof(EFI_GUID));
  EXPECT_EQ(block->type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  Free(types);
}

TEST_F(AdapterInfo, CopiesThatCannotBeAllocated) {
  fw().FailAlways(emu::Service::AllocatePool, standard::kOutOfResources);
  void* block = reinterpret_cast<void*>(0x1234);
  UINTN size = 77;
  EXPECT_EQ(aip_->GetInformation(aip_, &kHstiType, &block, &size), standard::kOutOfResources);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 77u);
  EFI_GUID* types = reinterpret_cast<EFI_GUID*>(0x1234);
  UINTN count = 77;
  EXPECT_EQ(aip_->GetSupportedTypes(aip_, &types, &count), standard::kOutOfResources);
  EXPECT_EQ(types, nullptr);
  EXPECT_EQ(count, 77u);
}

TEST_F(AdapterInfo, InvalidTablesAreRefused) {
  Bytes shortTable = MakeTable(1, u"New");
  shortTable.resize(523);
  Bytes version2 = MakeTable(1, u"New");
  PutU32(version2, 0, 2);
  EXPECT_EQ(Set(shortTable), standard::kVolumeCorrupted);
  // The copy a refused table was checked in is given back.
  const size_t live = fw().LivePool().size();
  EXPECT_EQ(Set(version2), standard::kVolumeCorrupted);
  EXPECT_EQ(fw().LivePool().size(), live);
  EXPECT_EQ(ReadTable(aip_), original_);
}

TEST_F(AdapterInfo, LargerTableGrowsTheBufferSmallerReusesIt) {
  const Bytes large = MakeTable(2, u"Large", 6, 358);  // 900 bytes
  ASSERT_EQ(large.size(), 900u);
  void* oldTable = inst_->Table;
  ASSERT_EQ(Set(large), standard::kSuccess);
  EXPECT_FALSE(fw().IsLive(oldTable));
  EXPECT_EQ(inst_->TableCapacity, 900u);
  EXPECT_EQ(inst_->TableSize, 900u);
  EXPECT_EQ(fw().Block(inst_->Table)->size, 900u);
  EXPECT_EQ(ReadTable(aip_), large);  // SetInformation keeps required bytes for any role

  Bytes small = MakeTable(1, u"Small");
  void* grown = inst_->Table;
  const uint64_t mark = fw().AllocationCount();
  ASSERT_EQ(Set(small), standard::kSuccess);
  EXPECT_EQ(inst_->Table, grown);
  EXPECT_TRUE(fw().LivePoolSince(mark).empty());  // the checked copy went back
  EXPECT_EQ(inst_->TableCapacity, 900u);
  EXPECT_EQ(inst_->TableSize, 798u);
  EXPECT_EQ(ReadTable(aip_), small);  // exactly TableSize bytes, not the capacity

  // The copy handed out is a pool block of the table's size, not of the
  // buffer's: the caller frees what it was told it got.
  void* block = nullptr;
  UINTN size = 0;
  ASSERT_EQ(aip_->GetInformation(aip_, &kHstiType, &block, &size), standard::kSuccess);
  EXPECT_EQ(size, 798u);
  ASSERT_NE(fw().Block(block), nullptr);
  EXPECT_EQ(fw().Block(block)->size, 798u);
  Free(block);
}

TEST_F(AdapterInfo, GrowthThatCannotBeAllocatedKeepsTheOldTable) {
  fw().FailCall(emu::Service::AllocatePool, 1);
  EXPECT_EQ(Set(MakeTable(1, u"Large", 6, 358)), standard::kOutOfResources);
  fw().ClearFailures();
  EXPECT_EQ(inst_->TableCapacity, original_.size());
  EXPECT_EQ(ReadTable(aip_), original_);
}

// The block is read once, into a copy that is checked and published: a
// change to the caller's block while SetInformation runs (here at each of
// its boot-service calls, as another processor or a device could make it)
// never reaches the table unchecked. A 900-byte block grows the buffer, a
// 798-byte one reuses it.
TEST(AdapterInfoChangingBlock, NeverPublishedUnchecked) {
  const struct {
    const char* name;
    size_t errorBytes;
    uint32_t offset, value;  // the change
  } cases[] = {
      {"grown, features size 0xFFFFFFFF", 358, 520, 0xFFFFFFFF},
      {"grown, version 2", 358, 0, 2},
      {"reused, features size 0xFFFFFFFF", 256, 520, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Platform platform;
    const Bytes original = MakeTable(3, u"Original");
    ASSERT_EQ(HstiSetTable(original.data(), original.size()), standard::kSuccess);
    EFI_ADAPTER_INFORMATION_PROTOCOL* aip = AdapterInfos(platform.firmware())[0];
    Bytes block = MakeTable(1, u"Changing", 6, c.errorBytes);
    support::CallTexts calls(platform.firmware());
    calls.before = [&](const std::string&) { PutU32(block, c.offset, c.value); };
    const EFI_STATUS status =
        aip->SetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, block.data(), block.size());
    calls.before = nullptr;
    const Bytes published = ReadTable(aip);
    EXPECT_TRUE(HstiCheckTable(published.data(), published.size()));
    if (status == standard::kSuccess) {
      // Taken before the change: the block as it was handed over.
      EXPECT_EQ(published, MakeTable(1, u"Changing", 6, c.errorBytes));
    } else {
      EXPECT_EQ(status, standard::kVolumeCorrupted);
      EXPECT_EQ(published, original);
    }
  }
}

// No table comes near 1 MiB (the most hstiview.efi reads, too): a larger
// size is refused before a byte of the block is read or any pool taken.
TEST_F(AdapterInfo, SizeBeyondOneMebibyteIsRefusedUnread) {
  static_assert(kHstiMaxTableSize == hsti_view::kMaxTableSize, "the viewer's bound and the driver's differ");
  static_assert(kHstiMaxInfoTypes == hsti_view::kMaxTypes, "the viewer's bound and the driver's differ");
  const Bytes largest = MakeTable(1, u"Largest", 6, 0x100000 - 542);
  ASSERT_EQ(largest.size(), 0x100000u);
  EXPECT_EQ(Set(largest), standard::kSuccess);
  EXPECT_EQ(ReadTable(aip_), largest);

  // A valid table one byte longer, and an 800-byte table whose caller
  // claims 1 TiB: its error string holds a zero, so the rule alone would
  // pass it and a copy of the claimed size would read far past it.
  const Bytes tooLarge = MakeTable(1, u"Too large", 6, 0x100000 - 542 + 2);
  const Bytes small = MakeTable(1, u"Small", 6, 258);
  const struct {
    const char* name;
    const Bytes* block;
    uint64_t size;
  } cases[] = {{"one byte more", &tooLarge, 0x100001}, {"1 TiB claimed", &small, 0x10000000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t mark = fw().AllocationCount();
    EXPECT_EQ(aip_->SetInformation(aip_, &kHstiType, (void*)c.block->data(), c.size),
              standard::kVolumeCorrupted);
    EXPECT_EQ(fw().AllocationCount(), mark);
    EXPECT_EQ(ReadTable(aip_), largest);
  }
}

TEST_F(AdapterInfo, ItsOwnBufferGivenBack) {
  ASSERT_EQ(aip_->SetInformation(aip_, &kHstiType, inst_->Table, inst_->TableSize), standard::kSuccess);
  EXPECT_EQ(ReadTable(aip_), original_);
}

TEST_F(AdapterInfo, ANewRoleAndIdAreFoundUnderTheirNewValues) {
  std::vector<CHAR16> oldId = Id16(u"Original");
  std::vector<CHAR16> newId = Id16(u"Replacement");
  ASSERT_EQ(HstiFindInstance(3, oldId.data(), nullptr, nullptr), aip_);
  ASSERT_EQ(Set(MakeTable(1, u"Replacement")), standard::kSuccess);
  EXPECT_EQ(HstiFindInstance(1, newId.data(), nullptr, nullptr), aip_);
  EXPECT_EQ(HstiFindInstance(3, oldId.data(), nullptr, nullptr), nullptr);
}

}  // namespace
