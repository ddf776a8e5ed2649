// Publication: one instance per role and implementation ID, the search by
// role and ID across every Adapter Information instance (other images'
// included), setting verified bits, and what each path leaves allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "emu/platform.h"
#include "emu/standard.h"
#include "tests/hsti/hsti_test_util.h"
#include "tests/support/calls.h"

namespace {

using namespace hsti_test;

class Publication : public ::testing::Test {
 protected:
  emu::Firmware& fw() { return platform_.firmware(); }
  uint64_t Mark() { return fw().AllocationCount(); }
  std::vector<emu::PoolBlock> LeftSince(uint64_t mark) { return fw().LivePoolSince(mark); }

  EFI_ADAPTER_INFORMATION_PROTOCOL* Find(uint32_t role, const std::u16string& id) {
    std::vector<CHAR16> id16 = Id16(id);
    return HstiFindInstance(role, id16.data(), nullptr, nullptr);
  }
  EFI_STATUS Publish(const Bytes& t) { return HstiSetTable(t.data(), t.size()); }

  // The blocks a successful publication keeps: the instance and its table.
  void ExpectOnlyInstanceLeft(uint64_t mark, EFI_ADAPTER_INFORMATION_PROTOCOL* aip, uint64_t tableSize) {
    HstiInstance* inst = InstanceOf(aip);
    std::vector<emu::PoolBlock> left = LeftSince(mark);
    ASSERT_EQ(left.size(), 2u);
    std::sort(left.begin(), left.end(), [](auto& a, auto& b) { return a.size < b.size; });
    EXPECT_EQ(left[0].address, inst);
    EXPECT_EQ(left[0].size, sizeof(HstiInstance));
    EXPECT_EQ(left[1].address, inst->Table);
    EXPECT_EQ(left[1].size, tableSize);
    for (auto& b : left) EXPECT_EQ(b.type, EFI_MEMORY_TYPE{standard::kBootServicesData});
  }

  emu::Platform platform_;
};

TEST_F(Publication, InstallsACopyBehindANewInstance) {
  Bytes t = MakeTable(1, u"Test ID");
  for (int i = 0; i < 6; i++) t[524 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  const uint64_t mark = Mark();
  ASSERT_EQ(Publish(t), standard::kSuccess);

  auto aips = AdapterInfos(fw());
  ASSERT_EQ(aips.size(), 1u);
  HstiInstance* inst = InstanceOf(aips[0]);
  EXPECT_EQ(std::memcmp(&inst->Signature, "HSTI", 4), 0);
  // The installed operations answer for the HSTI type: GetSupportedTypes
  // lists it alone, GetInformation (ReadTable) gives the copy.
  EFI_GUID* types = nullptr;
  UINTN count = 0;
  ASSERT_EQ(aips[0]->GetSupportedTypes(aips[0], &types, &count), standard::kSuccess);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(types, &standard::kHstiInformationTypeGuid<EFI_GUID>, sizeof(EFI_GUID)), 0);
  Free(types);
  EXPECT_EQ(inst->TableSize, t.size());
  EXPECT_EQ(inst->TableCapacity, t.size());
  EXPECT_EQ(ReadTable(aips[0]), t);
  ExpectOnlyInstanceLeft(mark, aips[0], t.size());
}

using Calls = std::vector<std::string>;

// Publishing, then setting a verified bit, in order and with every memory
// type; the emulated pool never comes back zeroed, so the instance's zero
// padding is the driver's clearing.
TEST_F(Publication, PublishAndVerifySequences) {
  Bytes t = MakeTable(1, u"Test ID");
  std::vector<CHAR16> id = Id16(u"Test ID");
  support::CallTexts calls(fw());
  ASSERT_EQ(Publish(t), standard::kSuccess);
  EFI_ADAPTER_INFORMATION_PROTOCOL* aip = AdapterInfos(fw()).at(0);
  calls.Name(aip, "aip");
  // No instance yet: the search finds no handle. The instance goes on a new
  // handle, its protocol the one pair of the call.
  EXPECT_EQ(calls.Take(), (Calls{
                              "LocateHandleBuffer(AdapterInformation, 2, 0) = 0x800000000000000E",
                              "AllocatePool(4, 56) -> pool1",
                              "AllocatePool(4, 798) -> pool2",
                              "InstallMultipleProtocolInterfaces(AdapterInformation, 0, aip) -> ?",
                          }));
  // The interface lives in the 56-byte block.
  HstiInstance* inst = InstanceOf(aip);
  ASSERT_NE(fw().Block(inst), nullptr);
  EXPECT_EQ(fw().Block(inst)->size, 56u);
  const uint8_t padding[4] = {};
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(inst) + 4, padding, 4), 0);

  // The search: handles, the instance, its types (released), a copy of its
  // table; the handle array is released. SetInformation checks a copy of
  // its own and takes it over into the table's own buffer; then the search's
  // copy is released too.
  ASSERT_EQ(HstiSetFeaturesVerified(1, id.data(), 4, 0x04), standard::kSuccess);
  EXPECT_EQ(calls.Take(), (Calls{
                              "LocateHandleBuffer(AdapterInformation, 2, 0) -> 1 buffer handles1",
                              "HandleProtocol(AdapterInformation, ?) -> aip",
                              "AllocatePool(4, 16) -> pool3",
                              "FreePool(pool3)",
                              "AllocatePool(4, 798) -> pool4",
                              "FreePool(handles1)",
                              "AllocatePool(4, 798) -> pool5",
                              "FreePool(pool5)",
                              "FreePool(pool4)",
                          }));
  EXPECT_EQ(ReadTable(AdapterInfos(fw())[0])[540], 0x04);
}

TEST_F(Publication, InvalidTableIsRefusedBeforeAnything) {
  const uint64_t mark = Mark();
  Bytes t = MakeTable(1, u"Test ID");
  EXPECT_EQ(HstiSetTable(t.data(), 523), standard::kVolumeCorrupted);
  EXPECT_EQ(HstiSetTable(nullptr, t.size()), standard::kVolumeCorrupted);
  EXPECT_EQ(fw().AllocationCount(), mark);
  EXPECT_EQ(fw().CallCount(emu::Service::LocateHandleBuffer), 0u);
  EXPECT_TRUE(AdapterInfos(fw()).empty());
}

TEST_F(Publication, OneTablePerRoleAndImplementationId) {
  Bytes first = MakeTable(1, u"Same");
  ASSERT_EQ(Publish(first), standard::kSuccess);

  Bytes again = first;
  again[536] = 0xFF;
  const uint64_t mark = Mark();
  EXPECT_EQ(Publish(again), standard::kAlreadyStarted);
  EXPECT_TRUE(LeftSince(mark).empty());  // the search's copy is released too
  ASSERT_EQ(AdapterInfos(fw()).size(), 1u);
  EXPECT_EQ(ReadTable(AdapterInfos(fw())[0]), first);

  EXPECT_EQ(Publish(MakeTable(2, u"Same")), standard::kSuccess);
  EXPECT_EQ(AdapterInfos(fw()).size(), 2u);
}

TEST_F(Publication, OnlyThePlatformReferenceStatesRequiredFeatures) {
  for (uint32_t role = 1; role <= 4; role++) {
    SCOPED_TRACE(role);
    Bytes t = MakeTable(role, u"Role " + std::u16string(1, u'0' + role), 5, 4);
    for (int i = 0; i < 15; i++) t[524 + i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes caller = t;
    ASSERT_EQ(Publish(t), standard::kSuccess);
    EXPECT_EQ(t, caller);

    Bytes expected = t;
    if (role != 1) std::fill(expected.begin() + 524, expected.begin() + 529, 0);
    EXPECT_EQ(ReadTable(AdapterInfos(fw()).back()), expected);
  }
}

TEST_F(Publication, EveryFailedPublicationReleasesWhatItObtained) {
  // Another instance makes the search obtain type arrays and copies too.
  ASSERT_EQ(Publish(MakeTable(2, u"Other")), standard::kSuccess);
  uint64_t mark = Mark();
  ASSERT_EQ(Publish(MakeTable(1, u"Clean")), standard::kSuccess);
  const uint64_t allocations = fw().AllocationCount() - mark;
  ASSERT_GE(allocations, 2u);

  for (uint64_t nth = 1; nth <= allocations; nth++) {
    SCOPED_TRACE(nth);
    const size_t handles = AdapterInfos(fw()).size();
    Bytes t = MakeTable(1, u"Try " + std::u16string(1, u'A' + nth));
    mark = Mark();
    fw().FailCall(emu::Service::AllocatePool, nth);
    const EFI_STATUS status = Publish(t);
    fw().ClearFailures();
    if (standard::IsError(status)) {
      EXPECT_EQ(status, standard::kOutOfResources);
      EXPECT_TRUE(LeftSince(mark).empty());
      EXPECT_EQ(AdapterInfos(fw()).size(), handles);
    } else {
      // A failure inside the search only hides an instance that does not
      // match anyway.
      ASSERT_EQ(AdapterInfos(fw()).size(), handles + 1);
      ExpectOnlyInstanceLeft(mark, AdapterInfos(fw()).back(), t.size());
    }
  }
  EXPECT_EQ(fw().BadFreeCount(), 0u);

  mark = Mark();
  fw().FailCall(emu::Service::InstallMultipleProtocolInterfaces, 1, standard::kDeviceError);
  EXPECT_EQ(Publish(MakeTable(1, u"Install")), standard::kDeviceError);
  EXPECT_TRUE(LeftSince(mark).empty());
}

TEST_F(Publication, InstanceAndCopyAllocationFailures) {
  // With no instance published the search obtains nothing: allocation 1 is
  // the instance, allocation 2 its copy.
  for (uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    const uint64_t mark = Mark();
    fw().FailCall(emu::Service::AllocatePool, nth);
    EXPECT_EQ(Publish(MakeTable(1, u"Fail")), standard::kOutOfResources);
    fw().ClearFailures();
    EXPECT_TRUE(LeftSince(mark).empty());
    EXPECT_TRUE(AdapterInfos(fw()).empty());
  }
}

TEST_F(Publication, SearchByRoleAndId) {
  Bytes first = MakeTable(1, u"ABC");
  first[8 + 2 * 4] = 'z';  // bytes behind the ID's zero character are not compared
  ASSERT_EQ(Publish(first), standard::kSuccess);
  ASSERT_EQ(Publish(MakeTable(1, u"Second")), standard::kSuccess);
  auto aips = AdapterInfos(fw());

  EXPECT_EQ(Find(1, u"ABC"), aips[0]);
  EXPECT_EQ(Find(1, u"Second"), aips[1]);
  EXPECT_EQ(Find(1, u"AB"), nullptr);
  EXPECT_EQ(Find(1, u"ABCD"), nullptr);
  EXPECT_EQ(Find(2, u"ABC"), nullptr);
  EXPECT_EQ(Find(1, std::u16string(300, u'A')), nullptr);

  // A null ID matches on the role alone, in handle order; the copy and its
  // size go to the caller.
  void* copy = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(HstiFindInstance(1, nullptr, &copy, &size), aips[0]);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(copy), static_cast<uint8_t*>(copy) + size), first);
  Free(copy);

  // Without a place for the copy nothing stays allocated.
  const uint64_t mark = Mark();
  size = 0;
  EXPECT_EQ(HstiFindInstance(1, nullptr, nullptr, &size), aips[0]);
  EXPECT_EQ(size, first.size());
  EXPECT_EQ(Find(3, u"ABC"), nullptr);
  EXPECT_TRUE(LeftSince(mark).empty());
}

// The ID field holds 256 characters: an ID whose zero comes only after them
// matches no table, not even another image's whose field holds the same 256
// characters and whose next two bytes (SecurityFeaturesSize's low half) are
// zero.
TEST_F(Publication, IdLongerThanTheFieldMatchesNothing) {
  Bytes t = MakeTable(1, u"", 0, 2);
  PutChars(t, 8, std::u16string(256, u'A'));  // the whole field, no zero
  ASSERT_EQ(GetU32(t, 520), 0u);
  FakeAip foreign = FakeAip::Make(t);
  foreign.Install(fw());
  EXPECT_EQ(Find(1, std::u16string(255, u'A')), nullptr);
  EXPECT_EQ(Find(1, std::u16string(256, u'A')), nullptr);
  EXPECT_GE(foreign.infoCalls, 2);
}

TEST_F(Publication, SearchWithoutAnyInstance) {
  const uint64_t mark = Mark();
  EXPECT_EQ(Find(1, u"ABC"), nullptr);
  EXPECT_TRUE(LeftSince(mark).empty());
}

TEST_F(Publication, OtherImagesInstancesThatDoNotQualifyAreSkipped) {
  const Bytes shared = MakeTable(1, u"Shared");
  FakeAip otherType = FakeAip::Make(shared);
  otherType.type = standard::kPcdProtocolGuid<EFI_GUID>;
  FakeAip typesFail = FakeAip::Make(shared);
  typesFail.typesStatus = standard::kDeviceError;
  FakeAip infoFail = FakeAip::Make(shared);
  infoFail.infoStatus = standard::kDeviceError;
  FakeAip otherRole = FakeAip::Make(MakeTable(3, u"Shared"));
  for (FakeAip* f : {&otherType, &typesFail, &infoFail, &otherRole}) f->Install(fw());

  // None of them counts as a published table with this role and ID.
  ASSERT_EQ(Publish(shared), standard::kSuccess);
  auto aips = AdapterInfos(fw());
  ASSERT_EQ(aips.size(), 5u);

  const uint64_t mark = Mark();
  EXPECT_EQ(Find(1, u"Shared"), aips[4]);
  EXPECT_TRUE(LeftSince(mark).empty());
  EXPECT_EQ(otherType.infoCalls, 0);
  EXPECT_EQ(typesFail.infoCalls, 0);
  EXPECT_GE(infoFail.infoCalls, 1);
  EXPECT_GE(otherRole.infoCalls, 1);
}

// Another image's GetSupportedTypes answer is trusted for its count only up
// to 64 types (hstiview.efi's bound): a longer list is taken for garbage,
// not read, and the instance does not count, though its last entry is the
// HSTI type. The array is released either way.
TEST(PublicationTypeCount, MoreThanSixtyFourTypesAreNotRead) {
  struct ListedTypes {
    FakeAip fake;
    uint64_t count;  // types listed, the HSTI type last
    static EFI_STATUS EFIAPI Types(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** types, UINTN* count) {
      auto* self = reinterpret_cast<ListedTypes*>(This);
      std::vector<EFI_GUID> list(self->count, standard::kAdapterInformationProtocolGuid<EFI_GUID>);
      list.back() = standard::kHstiInformationTypeGuid<EFI_GUID>;
      *types = static_cast<EFI_GUID*>(PoolCopy(list.data(), list.size() * sizeof(EFI_GUID)));
      *count = self->count;
      return standard::kSuccess;
    }
  };
  const struct {
    uint64_t count;
    bool found;
  } cases[] = {{1, true}, {64, true}, {65, false}, {4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    emu::Platform platform;
    ListedTypes listed = {FakeAip::Make(MakeTable(1, u"Listed")), c.count};
    listed.fake.aip.GetSupportedTypes = ListedTypes::Types;
    listed.fake.Install(platform.firmware());
    const uint64_t mark = platform.firmware().AllocationCount();
    std::vector<CHAR16> id = Id16(u"Listed");
    EXPECT_EQ(HstiFindInstance(1, id.data(), nullptr, nullptr), c.found ? &listed.fake.aip : nullptr);
    EXPECT_EQ(listed.fake.infoCalls, c.found ? 1 : 0);
    EXPECT_TRUE(platform.firmware().LivePoolSince(mark).empty());
  }
}

TEST_F(Publication, AnotherImagesMatchingInstanceComesFirstInHandleOrder) {
  FakeAip earlier = FakeAip::Make(MakeTable(1, u"Shared"));
  earlier.Install(fw());
  EXPECT_EQ(Find(1, u"Shared"), &earlier.aip);
  EXPECT_EQ(Publish(MakeTable(1, u"Shared")), standard::kAlreadyStarted);
  EXPECT_EQ(AdapterInfos(fw()).size(), 1u);
}

TEST(PublicationShortCopy, NeverMatchesOnWhatItDoesNotHold) {
  // "Shared" and its zero character end at byte 22.
  const Bytes shared = MakeTable(1, u"Shared");
  struct {
    int64_t size;
    bool matchesRole;
    bool matchesId;
  } cases[] = {{0, false, false}, {4, false, false}, {7, false, false}, {8, true, false}, {9, true, false},
               {15, true, false}, {20, true, false}, {21, true, false}, {22, true, true}, {523, true, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    emu::Platform fresh;
    FakeAip fake = FakeAip::Make(shared, c.size);
    fake.Install(fresh.firmware());
    const uint64_t mark = fresh.firmware().AllocationCount();
    std::vector<CHAR16> id = Id16(u"Shared");
    EXPECT_EQ(HstiFindInstance(1, id.data(), nullptr, nullptr) != nullptr, c.matchesId);
    EXPECT_EQ(HstiFindInstance(1, nullptr, nullptr, nullptr) != nullptr, c.matchesRole);
    EXPECT_TRUE(fresh.firmware().LivePoolSince(mark).empty());
  }
}

TEST_F(Publication, SetFeaturesVerifiedWithoutInstance) {
  std::vector<CHAR16> id = Id16(u"None");
  const uint64_t mark = Mark();
  EXPECT_EQ(HstiSetFeaturesVerified(1, id.data(), 0, 1), standard::kNotStarted);
  EXPECT_TRUE(LeftSince(mark).empty());
}

TEST_F(Publication, SetFeaturesVerifiedOrsIntoTheNamedByte) {
  Bytes t = MakeTable(1, u"Verify");
  t[524 + 12 + 5] = 0x10;
  ASSERT_EQ(Publish(t), standard::kSuccess);
  auto aip = AdapterInfos(fw())[0];
  std::vector<CHAR16> id = Id16(u"Verify");

  uint64_t mark = Mark();
  EXPECT_EQ(HstiSetFeaturesVerified(1, id.data(), 6, 0xFF), standard::kUnsupported);
  EXPECT_EQ(ReadTable(aip), t);
  EXPECT_TRUE(LeftSince(mark).empty());

  EXPECT_EQ(HstiSetFeaturesVerified(1, id.data(), 5, 0x03), standard::kSuccess);
  t[524 + 12 + 5] = 0x13;
  EXPECT_EQ(ReadTable(aip), t);
  EXPECT_TRUE(LeftSince(mark).empty());

  EXPECT_EQ(HstiSetFeaturesVerified(2, id.data(), 5, 0x03), standard::kNotStarted);
}

TEST_F(Publication, SetFeaturesVerifiedFailuresLeaveTheTableAlone) {
  const Bytes t = MakeTable(1, u"Verify");
  ASSERT_EQ(Publish(t), standard::kSuccess);
  auto aip = AdapterInfos(fw())[0];
  std::vector<CHAR16> id = Id16(u"Verify");

  uint64_t mark = Mark();
  ASSERT_EQ(HstiSetFeaturesVerified(1, id.data(), 0, 0), standard::kSuccess);
  const uint64_t allocations = fw().AllocationCount() - mark;
  ASSERT_GE(allocations, 1u);
  for (uint64_t nth = 1; nth <= allocations; nth++) {
    SCOPED_TRACE(nth);
    mark = Mark();
    fw().FailCall(emu::Service::AllocatePool, nth);
    EXPECT_TRUE(standard::IsError(HstiSetFeaturesVerified(1, id.data(), 2, 0x80)));
    fw().ClearFailures();
    EXPECT_TRUE(LeftSince(mark).empty());
    EXPECT_EQ(ReadTable(aip), t);
  }
}

TEST(PublicationShortCopy, SetFeaturesVerifiedThroughAnotherImagesInstance) {
  // The verified byte 4 of n = 6 sits at 540: a copy of 540 bytes does not
  // hold it, one of 541 does.
  const Bytes t = MakeTable(1, u"Far");
  std::vector<CHAR16> id = Id16(u"Far");
  struct {
    int64_t size;
    bool written;
  } cases[] = {{523, false}, {540, false}, {541, true}, {798, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    emu::Platform fresh;
    FakeAip fake = FakeAip::Make(t, c.size);
    fake.setStatus = standard::kDeviceError;
    fake.Install(fresh.firmware());
    const uint64_t mark = fresh.firmware().AllocationCount();
    const EFI_STATUS status = HstiSetFeaturesVerified(1, id.data(), 4, 0x05);
    EXPECT_TRUE(fresh.firmware().LivePoolSince(mark).empty());
    if (!c.written) {
      EXPECT_EQ(status, standard::kUnsupported);
      EXPECT_EQ(fake.setCalls, 0);
      continue;
    }
    EXPECT_EQ(status, standard::kDeviceError);  // SetInformation's own status
    ASSERT_EQ(fake.setCalls, 1);
    ASSERT_EQ(fake.lastSetSize, static_cast<uint64_t>(c.size));
    Bytes expected(t.begin(), t.begin() + c.size);
    expected[540] = 0x05;
    EXPECT_EQ(Bytes(fake.lastSet, fake.lastSet + c.size), expected);
  }
}

}  // namespace
