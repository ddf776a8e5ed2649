// The platform driver of platform_driver/, built from the kit alone, beside
// the driver's own image on one emulated firmware: whichever starts first
// creates the heap list and the S3 save record with its two events, the
// other joins both. The fabric MMIO table holds the platform driver's window
// alone: the co-processor's window is assigned by earlier firmware on this
// platform (the driver's set-up allocates only when none is), and the two
// windows do not overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/image.h"
#include "emu/platform.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "tests/support/access.h"
#include "tests/support/stop.h"

namespace {

// The heap list protocol's record and nodes, and the fabric MMIO table, as
// other drivers read them: the list head at 8; in a node the handle at 20,
// the size at 24 and the data at 32; 16 regions of 32 bytes (UsedTop at 16,
// UsedBottom at 24).
const uint8_t* HeapBufferData(emu::Firmware& fw, uint32_t handle) {
  const auto handles = fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>);
  if (handles.size() != 1) return nullptr;
  auto* head = static_cast<uint8_t*>(fw.Interface(handles[0], standard::kHeapListProtocolGuid<EFI_GUID>)) + 8;
  for (auto* node = *reinterpret_cast<uint8_t**>(head); node != head;
       node = *reinterpret_cast<uint8_t**>(node))
    if (*reinterpret_cast<uint32_t*>(node + 20) == handle) return node + 32;
  return nullptr;
}

uint64_t MmioHandedOut(const uint8_t* table) {
  uint64_t used = 0;
  for (int region = 0; region < 16; region++)
    used += *reinterpret_cast<const uint64_t*>(table + 32 * region + 16) +
            *reinterpret_cast<const uint64_t*>(table + 32 * region + 24);
  return used;
}

// The window the platform driver printed: "PlatformDriver: MMIO window 0x..".
uint64_t PrintedWindow(const std::string& text) {
  const std::string mark = "PlatformDriver: MMIO window 0x";
  const size_t at = text.find(mark);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + mark.size()), nullptr, 16);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The progress codes of both drivers on port 0x80, in order: the
// co-processor query's 0xB000A5C4 and 0xB000A5E4, the platform driver's
// 0xB0420001 (started) and 0xB0420002 (window allocated).
std::vector<uint32_t> ProgressCodes() {
  std::vector<uint32_t> codes;
  for (uint32_t word : support::Port80Words())
    if (word == 0xB000A5C4 || word == 0xB000A5E4 || word == 0xB0420001 || word == 0xB0420002)
      codes.push_back(word);
  return codes;
}

struct Order {
  const char* name;
  bool platformDriverFirst;
  std::vector<uint32_t> progress;
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class KitDriverOrder : public ::testing::TestWithParam<Order> {};

TEST_P(KitDriverOrder, SecondDriverContinuesFromTheFirst) {
  const Order& order = GetParam();
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  fw.InstallSmmCommunication();
  emu::DriverImage ours("print");
  emu::DriverImage kitDriver("platform_driver");
  emu::DriverImage& first = order.platformDriverFirst ? kitDriver : ours;
  emu::DriverImage& second = order.platformDriverFirst ? ours : kitDriver;

  ASSERT_EQ(first.Start(), standard::kSuccess);
  const size_t eventsOfFirst = fw.OpenEventCount();
  const uint64_t record = fw.Pcd64(296);
  ASSERT_EQ(second.Start(), standard::kSuccess);

  // One heap list, one S3 save record and the first driver's two events.
  EXPECT_EQ(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).size(), 1u);
  EXPECT_EQ(fw.PcdSetCount(296), 1u);
  EXPECT_EQ(fw.Pcd64(296), record);
  EXPECT_EQ(eventsOfFirst, 2u);
  EXPECT_EQ(fw.OpenEventCount(), 2u);
  const std::string text = emu::DebugText();
  EXPECT_EQ(Count(text, "QelS3LibPrivateData allocation"), 1u) << text;

  // The table holds the platform driver's 2 MB above 4 GB (1 TB and up),
  // apart from the co-processor's 1 MB at its assigned base.
  const uint8_t* table = HeapBufferData(fw, 0xA03D);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(MmioHandedOut(table), 0x200000u);
  const uint64_t coproc =
      (uint64_t{EmuCoprocPeekBaseHigh()} << 32 | EmuCoprocPeekBaseLow()) & ~uint64_t{0xFFFFF};
  const uint64_t window = PrintedWindow(text);
  ASSERT_NE(coproc, 0u);
  ASSERT_NE(window, 0u) << text;
  EXPECT_GE(window, 0x10000000000u);
  EXPECT_TRUE(window + 0x200000 <= coproc || coproc + 0x100000 <= window)
      << std::hex << "window 0x" << window << ", co-processor 0x" << coproc;

  // Both drivers' codes and texts.
  EXPECT_EQ(ProgressCodes(), order.progress);
  EXPECT_EQ(Count(text, "Kex.KexMboxBiosQueryHSTIState"), 1u);
  EXPECT_EQ(Count(text, "RUK FabricAddMmioMap"), 1u);
  EXPECT_EQ(Count(text, "PlatformDriver: MMIO window"), 1u);

  // Ready-to-boot closes the table once, from the first driver's event. The
  // record's Table is at 8; the communication buffer is token 297's.
  uint8_t comm[64] = {};
  fw.SetPcd64(297, reinterpret_cast<uint64_t>(comm));
  *reinterpret_cast<uint8_t**>(record + 8) = emu::NewS3SaveTable(fw);
  fw.SignalGroup(standard::kReadyToBootEventGroupGuid<EFI_GUID>);
  EXPECT_EQ(fw.SmmMessages().size(), 1u);
  EXPECT_EQ(Count(emu::DebugText(), "QelS3SaveCloseTableCallBack"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, KitDriverOrder,
    ::testing::Values(Order{"OursFirst", false, {0xB000A5C4, 0xB000A5E4, 0xB0420001, 0xB0420002}},
                      Order{"PlatformDriverFirst", true, {0xB0420001, 0xB0420002, 0xB000A5C4, 0xB000A5E4}}),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// No pool at all: the S3 save record and the fabric MMIO table cannot be
// made. With a debugger releasing each stop, the platform driver shows the
// record's stop 0x90875, the heap list's 0x70180 and then its own 0x420112,
// returns EFI_ABORTED and withdraws the heap list it published.
TEST(KitDriver, NoWindowStopsWithItsOwnCode) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  emu::DriverImage kitDriver("platform_driver");
  support::AttachReleasingDebugger();
  fw.FailAlways(emu::Service::AllocatePool, standard::kOutOfResources);

  EXPECT_EQ(kitDriver.Start(), standard::kAborted);
  EXPECT_EQ(support::StopsShown(), (std::vector<uint32_t>{0x90875, 0x70180, 0x420112}));
  EXPECT_TRUE(fw.HandlesWith(standard::kHeapListProtocolGuid<EFI_GUID>).empty());
  EXPECT_EQ(fw.OpenEventCount(), 0u);
  EXPECT_NE(emu::DebugText().find("PlatformDriver: no MMIO window"), std::string::npos);
}

}  // namespace
