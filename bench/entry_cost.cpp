// hsti-entry-cost: runs DriverEntryPoint once on a fresh emulated platform
// per scenario and prints, as JSON, the boot-service calls it made (by
// service), the pool it left allocated (by memory type) and what each left
// block is. A block is expected when it is one of the records meant to stay:
// the HSTI instance and its table, a heap buffer node, the S3 save record.
// Exits 1 when an entry fails or leaves any other block.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "emu/hob_builder.h"
#include "emu/platform.h"
#include "entry/entry.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"

namespace {

struct Scenario {
  const char* name;
  const char* description;
  void (*setUp)(emu::Firmware& fw);
};

const Scenario kScenarios[] = {
    {"default", "the default platform: no HOB list, the co-processor's base assigned by earlier firmware",
     [](emu::Firmware&) {}},
    {"heap-hobs", "as default, with a HOB list of two heap HOBs (persistence 1 and 8) to import",
     [](emu::Firmware& fw) {
       fw.InstallHobList(emu::HobBuilder()
                             .AddHeapHob(0x1234, std::vector<uint8_t>(64, 0x11), 1)
                             .AddHeapHob(0x5678, std::vector<uint8_t>(24, 0x22), kHeapPersistenceRuntime)
                             .Bytes());
     }},
};

// What a block left in pool is, or null when it is none of the records
// meant to stay.
const char* Identify(emu::Firmware& fw, const emu::PoolBlock& block) {
  for (EFI_HANDLE handle : fw.HandlesWith(kAdapterInformationProtocolGuid)) {
    auto* aip = static_cast<uint8_t*>(fw.Interface(handle, kAdapterInformationProtocolGuid));
    auto* instance = reinterpret_cast<HstiInstance*>(aip - offsetof(HstiInstance, Aip));
    if (fw.Block(instance) == nullptr || instance->Signature != kHstiInstanceSignature) continue;
    if (block.address == instance && block.type == EfiBootServicesData) return "HSTI instance";
    if (block.address == instance->Table && block.type == EfiBootServicesData) return "HSTI table";
  }
  for (EFI_HANDLE handle : fw.HandlesWith(kHeapListProtocolGuid)) {
    auto* list = static_cast<HeapListProtocol*>(fw.Interface(handle, kHeapListProtocolGuid));
    for (LIST_ENTRY* link = list->ListHead.ForwardLink; link != &list->ListHead; link = link->ForwardLink) {
      if (link != block.address) continue;
      const auto* node = reinterpret_cast<const HeapBuffer*>(link);
      const EFI_MEMORY_TYPE type =
          node->Header.Persistence == kHeapPersistenceRuntime ? EfiRuntimeServicesData : EfiBootServicesData;
      if (block.type != type) return nullptr;
      return node->Header.BufferHandle == kFabricMmioTableHandle ? "heap node 0xA03D (fabric MMIO table)"
                                                                 : "heap node";
    }
  }
  if (block.address == reinterpret_cast<void*>(fw.Pcd64(kPcdQelS3LibPrivateDataAddress)) &&
      block.type == EfiRuntimeServicesData && block.size == sizeof(QelS3LibPrivateData)) {
    return "S3 save record";
  }
  return nullptr;
}

bool RunScenario(const Scenario& scenario, bool first) {
  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  scenario.setUp(fw);
  const uint64_t mark = fw.AllocationCount();
  std::vector<uint64_t> before;
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++)
    before.push_back(fw.CallCount(static_cast<emu::Service>(s)));

  EFI_STATUS status = EFI_SUCCESS;
  const bool returned = platform.RunBudgeted(
      50000000, [&] { status = fw.StartImage(DriverEntryPoint, platform.imageHandle()); });

  std::printf("%s  {\"scenario\": \"%s\", \"description\": \"%s\", \"returned\": %s, \"status\": \"0x%" PRIx64
              "\",\n   \"calls\": {",
              first ? "" : ",\n", scenario.name, scenario.description, returned ? "true" : "false", status);
  bool comma = false;
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++) {
    const uint64_t n = fw.CallCount(static_cast<emu::Service>(s)) - before[static_cast<size_t>(s)];
    if (n == 0) continue;
    std::printf("%s\"%s\": %" PRIu64, comma ? ", " : "", emu::ServiceName(static_cast<emu::Service>(s)), n);
    comma = true;
  }
  std::printf("},\n   \"left\": [");
  bool ok = returned && !EFI_ERROR(status);
  comma = false;
  for (const emu::PoolBlock& block : fw.LivePoolSince(mark)) {
    const char* what = Identify(fw, block);
    ok = ok && what != nullptr;
    std::printf("%s\n     {\"serial\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"type\": %u, \"what\": \"%s\"}",
                comma ? "," : "", block.serial, block.size, static_cast<unsigned>(block.type),
                what != nullptr ? what : "UNEXPECTED");
    comma = true;
  }
  std::printf("],\n   \"ok\": %s}", ok ? "true" : "false");
  return ok;
}

}  // namespace

int main() {
  bool ok = true;
  std::printf("[\n");
  for (size_t i = 0; i < sizeof(kScenarios) / sizeof(kScenarios[0]); i++)
    ok = RunScenario(kScenarios[i], i == 0) && ok;
  std::printf("\n]\n");
  return ok ? 0 : 1;
}
