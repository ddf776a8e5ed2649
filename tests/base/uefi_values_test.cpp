// The UEFI values the driver and its tests share by name (status codes,
// memory types, the event type and priority, the service GUIDs) against
// their published numbers, so that a wrong definition fails here once
// instead of agreeing with itself wherever it is compared.
#include <gtest/gtest.h>

#include <cstring>

#include "base/uefi.h"
#include "emu/standard.h"

namespace {

TEST(UefiValues, StatusCodes) {
  const struct {
    const char* name;
    EFI_STATUS value;
    EFI_STATUS published;
  } cases[] = {
      {"EFI_SUCCESS", EFI_SUCCESS, 0},
      {"EFI_LOAD_ERROR", EFI_LOAD_ERROR, 0x8000000000000001},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, 0x8000000000000002},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED, 0x8000000000000003},
      {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE, 0x8000000000000004},
      {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL, 0x8000000000000005},
      {"EFI_NOT_READY", EFI_NOT_READY, 0x8000000000000006},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, 0x8000000000000007},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, 0x8000000000000009},
      {"EFI_VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED, 0x800000000000000A},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND, 0x800000000000000E},
      {"EFI_NOT_STARTED", EFI_NOT_STARTED, 0x8000000000000013},
      {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED, 0x8000000000000014},
      {"EFI_ABORTED", EFI_ABORTED, 0x8000000000000015},
      {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH, 1},
      {"EFI_WARN_STALE_DATA", EFI_WARN_STALE_DATA, 5},
      {"the error bit", kEfiErrorBit, 0x8000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.published) << c.name;
  // Errors have the top bit set; warnings are small positive values.
  EXPECT_TRUE(EFI_ERROR(0x8000000000000000));
  EXPECT_FALSE(EFI_ERROR(0x7FFFFFFFFFFFFFFF));
  EXPECT_FALSE(EFI_ERROR(5));
}

TEST(UefiValues, TypesAndGuids) {
  EXPECT_EQ(EfiBootServicesData, EFI_MEMORY_TYPE{standard::kBootServicesData});
  EXPECT_EQ(EfiRuntimeServicesData, EFI_MEMORY_TYPE{standard::kRuntimeServicesData});
  // Every event type, priority and enumeration value the header declares,
  // the emulated firmware's included: a wrong one there agrees with itself.
  const struct {
    const char* name;
    uint64_t value;
    uint64_t published;
  } numbers[] = {
      {"EVT_TIMER", EVT_TIMER, 0x80000000},
      {"EVT_NOTIFY_WAIT", EVT_NOTIFY_WAIT, 0x100},
      {"EVT_NOTIFY_SIGNAL", EVT_NOTIFY_SIGNAL, standard::kEvtNotifySignal},
      {"TPL_APPLICATION", TPL_APPLICATION, 4},
      {"TPL_CALLBACK", TPL_CALLBACK, standard::kTplCallback},
      {"TPL_NOTIFY", TPL_NOTIFY, 16},
      {"TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, 31},
      {"ByProtocol", ByProtocol, 2},
      {"EFI_NATIVE_INTERFACE", EFI_NATIVE_INTERFACE, 0},
      {"EFI_HOB_TYPE_GUID_EXTENSION", EFI_HOB_TYPE_GUID_EXTENSION, 4},
      {"EFI_HOB_TYPE_END_OF_HOB_LIST", EFI_HOB_TYPE_END_OF_HOB_LIST, 0xFFFF},
  };
  for (const auto& n : numbers) EXPECT_EQ(n.value, n.published) << n.name;
  const struct {
    const char* name;
    const EFI_GUID& value;
    const EFI_GUID& published;
  } guids[] = {
      {"HOB list", kHobListGuid, standard::kHobListGuid<EFI_GUID>},
      {"Adapter Information", kAdapterInformationProtocolGuid,
       standard::kAdapterInformationProtocolGuid<EFI_GUID>},
      {"HSTI information type", kAdapterInfoPlatformSecurityGuid,
       standard::kHstiInformationTypeGuid<EFI_GUID>},
      {"PCD", kPcdProtocolGuid, standard::kPcdProtocolGuid<EFI_GUID>},
      {"SMM Communication", kSmmCommunicationProtocolGuid, standard::kSmmCommunicationProtocolGuid<EFI_GUID>},
      {"DXE SMM Ready-To-Lock", kDxeSmmReadyToLockProtocolGuid,
       standard::kDxeSmmReadyToLockProtocolGuid<EFI_GUID>},
      {"ready-to-boot group", kEventReadyToBootGuid, standard::kReadyToBootEventGroupGuid<EFI_GUID>},
  };
  for (const auto& g : guids) EXPECT_EQ(std::memcmp(&g.value, &g.published, 16), 0) << g.name;
}

}  // namespace
