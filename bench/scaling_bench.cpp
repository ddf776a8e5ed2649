// How the driver's searches scale with what other drivers installed:
// HstiSetTable and HstiFindInstance behind N other Adapter Information
// instances, LocateHeapBuffer over N heap nodes, and one FabricAddMmioMap.
// Besides the time, each benchmark reports the boot-service calls and pool
// allocations of one call (counters `pool_allocs` and `bs_calls`), which are
// deterministic and must grow linearly with N.
//
// The emulated firmware finds a handle or a pool block by a linear scan, so
// its own share of the time grows with N as well: the call counts, not the
// time, show the driver's order of growth.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/services.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "fabric/fabric.h"
#include "heap/heap.h"
#include "hsti/hsti.h"

namespace {

constexpr uint64_t kTableSize = standard::kPlatformTableSize;
constexpr uint32_t kFeatureBytes = standard::kPlatformFeatureBytes;
constexpr size_t kIdOffset = offsetof(ADAPTER_INFO_PLATFORM_SECURITY, ImplementationID);

// A table of the driver's shape: 524 fixed bytes, three arrays of six
// feature bytes and a 256-byte error string area holding an empty string.
std::vector<uint8_t> MakeTable(const char* id) {
  std::vector<uint8_t> table(kTableSize, 0);
  ADAPTER_INFO_PLATFORM_SECURITY header{};
  header.Version = kHstiTableVersion;
  header.Role = kHstiRolePlatformReference;
  for (size_t i = 0; id[i] != 0 && i + 1 < kHstiImplementationIdChars; i++)
    header.ImplementationID[i] = id[i];
  header.SecurityFeaturesSize = kFeatureBytes;
  std::memcpy(table.data(), &header, sizeof header);
  return table;
}

// An Adapter Information instance of some other driver: one information
// type that is not HSTI, the type array from pool as the protocol demands.
constexpr EFI_GUID kOtherInfoType = {
    0x1FBD2960, 0x4130, 0x41E5, {0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C}};

EFI_STATUS EFIAPI OtherGetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL*, const EFI_GUID*, void**, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OtherSetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL*, const EFI_GUID*, void*, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OtherGetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL*, EFI_GUID** types, UINTN* count) {
  void* buffer = nullptr;
  EFI_STATUS status =
      emu::Firmware::Current()->BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_GUID), &buffer);
  if (EFI_ERROR(status)) return status;
  std::memcpy(buffer, &kOtherInfoType, sizeof(EFI_GUID));
  *types = static_cast<EFI_GUID*>(buffer);
  *count = 1;
  return EFI_SUCCESS;
}
const EFI_ADAPTER_INFORMATION_PROTOCOL kOtherAip = {OtherGetInformation, OtherSetInformation,
                                                    OtherGetSupportedTypes};

uint64_t ServiceCalls(const emu::Firmware& fw) {
  uint64_t total = 0;
  for (int s = 0; s < static_cast<int>(emu::Service::Count); s++)
    total += fw.CallCount(static_cast<emu::Service>(s));
  return total;
}

// Counts of one call, read around the timed loop.
struct CallCounter {
  const emu::Firmware& fw;
  uint64_t allocs;
  uint64_t calls;
  explicit CallCounter(const emu::Firmware& f)
      : fw(f), allocs(f.CallCount(emu::Service::AllocatePool)), calls(ServiceCalls(f)) {}
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["pool_allocs"] =
        static_cast<double>(fw.CallCount(emu::Service::AllocatePool) - allocs) / n;
    state.counters["bs_calls"] = static_cast<double>(ServiceCalls(fw) - calls) / n;
  }
};

// A platform for a long loop: no access budget, an empty access record.
struct BenchPlatform {
  emu::Platform platform;
  BenchPlatform() {
    MachineSetBudget(0, nullptr);
    MachineLogClear();
  }
  emu::Firmware& fw() { return platform.firmware(); }
};

// range(0): other instances; range(1): 0 when they are other drivers'
// non-HSTI instances, 1 when they are HSTI tables with other IDs (each of
// which the search must copy and compare).
void InstallOthers(BenchPlatform& p, benchmark::State& state,
                   std::vector<EFI_ADAPTER_INFORMATION_PROTOCOL>& others) {
  const auto count = static_cast<size_t>(state.range(0));
  if (state.range(1) == 0) {
    others.assign(count, kOtherAip);
    for (auto& aip : others) {
      EFI_HANDLE handle = nullptr;
      p.fw().Install(&handle, kAdapterInformationProtocolGuid, &aip);
    }
    return;
  }
  for (size_t i = 0; i < count; i++) {
    std::string id = "Other HSTI Implementation " + std::to_string(i);
    std::vector<uint8_t> table = MakeTable(id.c_str());
    if (EFI_ERROR(HstiSetTable(table.data(), table.size())))
      state.SkipWithError("HstiSetTable of another ID failed");
  }
}

void BM_HstiSetTable(benchmark::State& state) {
  BenchPlatform p;
  std::vector<EFI_ADAPTER_INFORMATION_PROTOCOL> others;
  InstallOthers(p, state, others);
  const std::vector<uint8_t> table = MakeTable(standard::kPlatformImplementationId);
  EFI_BOOT_SERVICES* bs = p.fw().BootServices();
  CallCounter counter(p.fw());
  uint64_t cleanupCalls = 0;
  for (auto _ : state) {
    if (HstiSetTable(table.data(), table.size()) != EFI_SUCCESS) {
      state.SkipWithError("HstiSetTable failed");
      break;
    }
    // Take the new instance away again, so that every call publishes.
    state.PauseTiming();
    const uint64_t before = ServiceCalls(p.fw());
    EFI_HANDLE handle = p.fw().HandlesWith(kAdapterInformationProtocolGuid).back();
    void* aip = p.fw().Interface(handle, kAdapterInformationProtocolGuid);
    auto* instance =
        reinterpret_cast<HstiInstance*>(static_cast<uint8_t*>(aip) - offsetof(HstiInstance, Aip));
    p.fw().Uninstall(handle, kAdapterInformationProtocolGuid, aip);
    bs->FreePool(instance->Table);
    bs->FreePool(instance);
    cleanupCalls += ServiceCalls(p.fw()) - before;
    state.ResumeTiming();
  }
  counter.Report(state);
  state.counters["bs_calls"] -= static_cast<double>(cleanupCalls) / static_cast<double>(state.iterations());
}

void BM_HstiFindInstance(benchmark::State& state) {
  BenchPlatform p;
  std::vector<EFI_ADAPTER_INFORMATION_PROTOCOL> others;
  InstallOthers(p, state, others);
  // Published last: the search passes every other instance first.
  const std::vector<uint8_t> table = MakeTable(standard::kPlatformImplementationId);
  if (HstiSetTable(table.data(), table.size()) != EFI_SUCCESS) state.SkipWithError("HstiSetTable failed");
  const auto* id = reinterpret_cast<const CHAR16*>(table.data() + kIdOffset);
  EFI_BOOT_SERVICES* bs = p.fw().BootServices();
  CallCounter counter(p.fw());
  for (auto _ : state) {
    void* copy = nullptr;
    uint64_t size = 0;
    if (HstiFindInstance(kHstiRolePlatformReference, id, &copy, &size) == nullptr) {
      state.SkipWithError("HstiFindInstance found nothing");
      break;
    }
    bs->FreePool(copy);
  }
  counter.Report(state);
}

void HstiArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {0, 1}) {
    for (int64_t n : {0, 10, 100, 1000}) {
      if (kind == 1 && n == 0) continue;
      b->Args({n, kind});
    }
  }
  b->ArgNames({"others", "hsti"});
}

// range(0) nodes with handles 1..N, created in that order; the search looks
// for the last one (the whole list) or for a handle that is not there.
void BM_LocateHeapBuffer(benchmark::State& state) {
  BenchPlatform p;
  mHobList = nullptr;
  (void)HeapListConstructor();
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (uint32_t handle = 1; handle <= nodes; handle++) {
    AllocateHeapBufferParams create = {16, handle, 1, nullptr};
    if (AllocateHeapBuffer(&create) != kHeapOk) state.SkipWithError("AllocateHeapBuffer failed");
  }
  const uint32_t wanted = state.range(1) == 0 ? nodes : nodes + 1;
  const HeapStatus expected = state.range(1) == 0 ? kHeapOk : kHeapNotFound;
  CallCounter counter(p.fw());
  for (auto _ : state) {
    LocateHeapBufferParams locate = {wanted, 0, nullptr};
    if (LocateHeapBuffer(&locate) != expected) {
      state.SkipWithError("LocateHeapBuffer gave another result");
      break;
    }
    benchmark::DoNotOptimize(locate.BufferPtr);
  }
  counter.Report(state);
}

void HeapArgs(benchmark::internal::Benchmark* b) {
  for (int64_t missing : {0, 1}) {
    for (int64_t n : {1, 10, 100, 1000, 10000}) b->Args({n, missing});
  }
  b->ArgNames({"nodes", "missing"});
}

// One 1 MB window below 4 GB for socket 0 die 0, the co-processor's request.
// When the region runs out the table is put back as it was after its first
// use (outside the timing); the failing call is counted as a call.
void BM_FabricAddMmioMap(benchmark::State& state) {
  BenchPlatform p;
  mHobList = nullptr;
  (void)HeapListConstructor();
  uint64_t base = 0;
  uint64_t length = 0;
  FabricMmioAttribute attribute = 0;
  (void)FabricAddMmioMap(&base, &length, FabricTargetDie(0, 0), &attribute);  // lays the table out
  LocateHeapBufferParams locate = {kFabricMmioTableHandle, 0, nullptr};
  if (LocateHeapBuffer(&locate) != kHeapOk || locate.BufferPtr == nullptr) {
    state.SkipWithError("no fabric MMIO table");
    return;
  }
  FabricMmioTable saved;
  std::memcpy(&saved, locate.BufferPtr, sizeof saved);
  uint64_t failures = 0;
  CallCounter counter(p.fw());
  for (auto _ : state) {
    base = 0;
    length = 0x100000;
    attribute = kFabricMmioBelow4G << 6;
    if (FabricAddMmioMap(&base, &length, FabricTargetDie(0, 0), &attribute) != EFI_SUCCESS) {
      state.PauseTiming();
      failures++;
      std::memcpy(locate.BufferPtr, &saved, sizeof saved);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(base);
  }
  counter.Report(state);
  state.counters["failed_share"] = static_cast<double>(failures) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_HstiSetTable)->Name("Scale/HstiSetTable")->Apply(HstiArgs);
BENCHMARK(BM_HstiFindInstance)->Name("Scale/HstiFindInstance")->Apply(HstiArgs);
BENCHMARK(BM_LocateHeapBuffer)->Name("Scale/LocateHeapBuffer")->Apply(HeapArgs);
BENCHMARK(BM_FabricAddMmioMap)->Name("Scale/FabricAddMmioMap");

BENCHMARK_MAIN();
