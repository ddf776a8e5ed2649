// failstart.efi: a shell application that starts the emulation image
// (hsti_emu.efi, from its own drive) twice with one AllocatePool call
// failing inside the driver's start: the first of the table's size (the
// table buffer), then the second (the table's copy in the
// instance). Both come after the S3 save start-up made its record. Each
// start must fail with EFI_OUT_OF_RESOURCES and leave nothing behind: no HSTI
// table, no heap list, and the record given back (the stand-in saw token 296
// set to 0, and it reads 0). The shell then starts the image once more; the
// reader checks that the S3 save table is closed once, by that image.
#include "base/services.h"
#include "e2e/console.h"
#include "e2e/handles.h"
#include "e2e/loading.h"
#include "e2e/standin.h"
#include "emu/standard.h"

namespace {

constexpr UINTN kTableBytes = standard::kPlatformTableSize;  // the HSTI table the driver builds
constexpr UINTN kTokenS3PrivateData = 296;

typedef EFI_STATUS(EFIAPI* StartImageFn)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* CalculateCrc32Fn)(void* Data, UINTN DataSize, uint32_t* Crc32);
using AllocatePoolFn = decltype(EFI_BOOT_SERVICES::AllocatePool);

EFI_BOOT_SERVICES* gBs;
AllocatePoolFn gAllocatePool;  // the firmware's
uint64_t gFailAt;              // which AllocatePool of kTableBytes bytes fails, 1-based
uint64_t gSeen;                // AllocatePool calls of kTableBytes bytes so far
uint64_t gFailed;              // calls failed

EFI_STATUS EFIAPI FailingAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (size == kTableBytes && ++gSeen == gFailAt) {
    gFailed++;
    return standard::kOutOfResources;
  }
  return gAllocatePool(type, size, buffer);
}

// Puts `allocate` into the boot-services table, with the table's CRC, at a
// level no notify function runs at.
void SetAllocatePool(AllocatePoolFn allocate) {
  const EFI_TPL old = gBs->RaiseTPL(standard::kTplHighLevel);
  gBs->AllocatePool = allocate;
  gBs->Hdr.CRC32 = 0;
  uint32_t crc = 0;
  reinterpret_cast<CalculateCrc32Fn>(gBs->CalculateCrc32)(gBs, gBs->Hdr.HeaderSize, &crc);
  gBs->Hdr.CRC32 = crc;
  gBs->RestoreTPL(old);
}

const StandinObservations* Standin() {
  void* interface = nullptr;
  if (standard::IsError(gBs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface))) return nullptr;
  const auto* seen = static_cast<const StandinObservations*>(interface);
  return seen->Signature == kStandinSignature ? seen : nullptr;
}

uint64_t Token296() {
  void* interface = nullptr;
  if (standard::IsError(gBs->LocateProtocol(&standard::kPcdProtocolGuid<EFI_GUID>, nullptr, &interface)) ||
      interface == nullptr)
    return ~0ULL;
  return static_cast<PCD_PROTOCOL*>(interface)->Get64(kTokenS3PrivateData);
}

struct FailedStart {
  const char* started;  // CHECK names
  const char* nothingLeft;
  const char* givenBack;
  uint64_t failAt;
};

void StartFailing(const FailedStart& run) {
  const StandinObservations* seen = Standin();
  if (seen == nullptr) {
    Check(run.started, false, "no stand-in");
    return;
  }
  const uint64_t publishedBefore = seen->Set64Count;
  const uint64_t givenBackBefore = seen->GivenBack;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadFromDrive("hsti_emu.efi", &image);
  if (standard::IsError(status)) {
    Check(run.started, false, "LoadImage %r", status);
    return;
  }
  gFailAt = run.failAt;
  gSeen = 0;
  gFailed = 0;
  SetAllocatePool(FailingAllocatePool);
  status = reinterpret_cast<StartImageFn>(gBs->StartImage)(image, nullptr, nullptr);
  SetAllocatePool(gAllocatePool);
  Print("StartImage hsti_emu.efi with AllocatePool of %lu bytes number %lu failing: %r\n",
        uint64_t{kTableBytes}, run.failAt, status);
  Check(run.started, status == standard::kOutOfResources && gFailed == 1, "StartImage %r, %lu calls failed",
        status, gFailed);
  const uint64_t tables = CountHstiTables(gBs);
  const uint64_t lists = CountHandles(gBs, &standard::kHeapListProtocolGuid<EFI_GUID>);
  Check(run.nothingLeft, tables == 0 && lists == 0, "%lu HSTI tables, %lu heap lists", tables, lists);
  const uint64_t token = Token296();
  Check(run.givenBack,
        seen->Set64Count == publishedBefore + 1 && seen->GivenBack == givenBackBefore + 1 && token == 0,
        "record published and given back %lu times, token 296 reads %lx", seen->GivenBack - givenBackBefore,
        token);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FailStartMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  gBs = mBootServices;
  gAllocatePool = gBs->AllocatePool;
  if (!ConsoleInit(SystemTable)) return standard::kUnsupported;
  Print("failstart: begin\n");
  const EFI_STATUS status = LoaderInit(ImageHandle, SystemTable);
  Check("inject.drive", !standard::IsError(status), "device path of the boot drive: %r", status);
  if (!standard::IsError(status)) {
    StartFailing(
        {"inject.table-buffer", "inject.table-buffer-nothing-left", "inject.table-buffer-given-back", 1});
    StartFailing({"inject.table-copy", "inject.table-copy-nothing-left", "inject.table-copy-given-back", 2});
  }
  Print("failstart: end, %u passed, %u failed\n", ChecksPassed(), ChecksFailed());
  return standard::kSuccess;
}
