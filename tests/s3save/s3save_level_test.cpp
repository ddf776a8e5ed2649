// The level of every S3 save message: built once with a filter that holds
// only bit 50 (each message shows) and once with every bit but 50 (none
// shows). Each case runs in a process of its own.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/services.h"
#include "emu/debug_text.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "s3save/s3save.h"
#include "tests/support/stop.h"

namespace {

using Messages = std::vector<std::string>;

struct Scenario {
  const char* name;
  std::function<void(emu::Firmware&)> run;
  Messages text;  // what a filter holding bit 50 shows
};

// A record whose table fails the check at `failAt` (0 signature, 1
// boundary); everything else in place.
void ReadyToBootWithBadTable(emu::Firmware& fw, int failAt) {
  ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
  emu::S3SaveTableLayout layout;
  (failAt == 0 ? layout.signature : layout.boundary) = 0;
  uint8_t* table = emu::NewS3SaveTable(fw, layout);
  ASSERT_NE(table, nullptr);
  mQelS3LibPrivateData->Table = reinterpret_cast<QelS3SaveTable*>(table);
  support::AttachReleasingDebugger();
  fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
}

const Scenario kScenarios[] = {
    {"ConstructorAndNoTable",
     [](emu::Firmware& fw) {
       ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
       fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
     },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveCloseTableCallBack\r\n",
      "mQelS3LibPrivateData is NULL\r\n"}},
    {"RecordAllocationFails",
     [](emu::Firmware& fw) {
       support::AttachReleasingDebugger();
       fw.FailCall(emu::Service::AllocatePool, 1);
       (void)S3SaveConstructor();
     },
     {"QelS3LibPrivateData allocation\r\n", "QelS3LibPrivateData allocate fail\r\n"}},
    {"BootScriptLockEventFails",
     [](emu::Firmware& fw) {
       support::AttachReleasingDebugger();
       fw.FailCall(emu::Service::CreateEvent, 1);
       (void)S3SaveConstructor();
     },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveLib create BootScriptLock Event fail\r\n"}},
    {"CloseTableEventFails",
     [](emu::Firmware& fw) {
       support::AttachReleasingDebugger();
       fw.FailCall(emu::Service::CreateEventEx, 1);
       (void)S3SaveConstructor();
     },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveLib create CloseTable Event fail\r\n"}},
    {"TableSignature",
     [](emu::Firmware& fw) { ReadyToBootWithBadTable(fw, 0); },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveCloseTableCallBack\r\n",
      "QelS3Lib table Signature check fail\r\n"}},
    {"TableBoundary",
     [](emu::Firmware& fw) { ReadyToBootWithBadTable(fw, 1); },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveCloseTableCallBack\r\n",
      "QelS3Lib table boundary check fail\r\n"}},
    {"NoSmmCommunication",
     [](emu::Firmware& fw) {
       ASSERT_EQ(S3SaveConstructor(), standard::kSuccess);
       static uint8_t comm[64];
       uint8_t* table = emu::NewS3SaveTable(fw);
       ASSERT_NE(table, nullptr);
       mQelS3LibPrivateData->Table = reinterpret_cast<QelS3SaveTable*>(table);
       fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm));
       support::AttachReleasingDebugger();
       fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
     },
     {"QelS3LibPrivateData allocation\r\n", "QelS3SaveCloseTableCallBack\r\n",
      "QelS3SaveLib locate SmmCommunicationProtocol fail \r\n"}},
    {"NoPcdProtocol",
     [](emu::Firmware& fw) {
       support::AttachReleasingDebugger();
       fw.RemovePcdProtocol();
       (void)S3SaveConstructor();
     },
     {"QelS3SaveLib locate PcdProtocol fail\r\n"}},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class S3SaveLevel : public ::testing::TestWithParam<Scenario> {
 protected:
  emu::Platform platform_;
};

TEST_P(S3SaveLevel, EachMessageCarriesBit50) {
  GetParam().run(platform_.firmware());
#if S3_TEST_FILTER_HOLDS_LEVEL
  EXPECT_EQ(emu::DebugMessages(), GetParam().text);
#else
  EXPECT_EQ(emu::DebugMessages(), Messages{});
#endif
}

INSTANTIATE_TEST_SUITE_P(Messages, S3SaveLevel, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
