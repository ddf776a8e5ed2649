// The UEFI values the driver and its tests share by name (status codes,
// memory types, the event type and priority, the service GUIDs) against
// their published numbers, so that a wrong definition fails here once
// instead of agreeing with itself wherever it is compared.
#include <gtest/gtest.h>

#include <cstring>

#include "base/uefi.h"
#include "tests/base/uefi_literals.h"

namespace {

TEST(UefiValues, StatusCodes) {
  const struct {
    const char* name;
    EFI_STATUS value;
    EFI_STATUS published;
  } cases[] = {
      {"EFI_SUCCESS", EFI_SUCCESS, 0},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, 0x8000000000000002},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED, 0x8000000000000003},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, 0x8000000000000007},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, 0x8000000000000009},
      {"EFI_VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED, 0x800000000000000A},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND, 0x800000000000000E},
      {"EFI_NOT_STARTED", EFI_NOT_STARTED, 0x8000000000000013},
      {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED, 0x8000000000000014},
      {"EFI_ABORTED", EFI_ABORTED, 0x8000000000000015},
      {"EFI_WARN_STALE_DATA", EFI_WARN_STALE_DATA, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.published) << c.name;
  // Errors have the top bit set; warnings are small positive values.
  EXPECT_TRUE(EFI_ERROR(0x8000000000000000));
  EXPECT_FALSE(EFI_ERROR(0x7FFFFFFFFFFFFFFF));
  EXPECT_FALSE(EFI_ERROR(5));
}

TEST(UefiValues, TypesAndGuids) {
  EXPECT_EQ(EfiBootServicesData, lit::kBootServicesData);
  EXPECT_EQ(EfiRuntimeServicesData, lit::kRuntimeServicesData);
  EXPECT_EQ(EVT_NOTIFY_SIGNAL, lit::kEvtNotifySignal);
  EXPECT_EQ(TPL_CALLBACK, lit::kTplCallback);
  const struct {
    const char* name;
    const EFI_GUID& value;
    const EFI_GUID& published;
  } guids[] = {
      {"HOB list", kHobListGuid, lit::kHobListGuid},
      {"Adapter Information", kAdapterInformationProtocolGuid, lit::kAdapterInformationProtocolGuid},
      {"HSTI information type", kAdapterInfoPlatformSecurityGuid, lit::kHstiInformationTypeGuid},
      {"PCD", kPcdProtocolGuid, lit::kPcdProtocolGuid},
      {"SMM Communication", kSmmCommunicationProtocolGuid, lit::kSmmCommunicationProtocolGuid},
      {"DXE SMM Ready-To-Lock", kDxeSmmReadyToLockProtocolGuid, lit::kDxeSmmReadyToLockProtocolGuid},
      {"ready-to-boot group", kEventReadyToBootGuid, lit::kReadyToBootGroupGuid},
  };
  for (const auto& g : guids) EXPECT_EQ(std::memcmp(&g.value, &g.published, 16), 0) << g.name;
}

}  // namespace
