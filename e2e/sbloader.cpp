// sbloader.efi: the boot application of the Secure Boot runs, started by
// the boot manager from the removable-media path \EFI\BOOT\BOOTX64.EFI (the
// firmware's shell is refused under Secure Boot). It loads the images next
// to it on the same drive with LoadImage and StartImage, as a platform's
// boot manager or a loader would, and checks what the firmware says to each
// one: signed images load, an unsigned, a tampered and a wrongly signed
// copy of the driver are refused and publish nothing. Then it starts the
// reader (hstidump.efi), which checks the table, and the viewer
// (hstiview.efi), which lists it, and shuts the machine down.
//
// Built twice: sbloader.efi (the plan above) and, with
// HSTI_LOADER_PRODUCTION=1, sbloader_production.efi, which starts the
// production image hsti.efi, whose start never returns on a machine it does
// not target.
#include "base/memory.h"
#include "base/services.h"
#include "e2e/console.h"
#include "e2e/handles.h"
#include "e2e/loading.h"
#include "e2e/standin.h"
#include "emu/standard.h"
#include "emu/standard_layout.h"

#ifndef HSTI_LOADER_PRODUCTION
#define HSTI_LOADER_PRODUCTION 0
#endif

namespace {

constexpr const EFI_GUID& kHeapListGuid = standard::kHeapListProtocolGuid<EFI_GUID>;

EFI_BOOT_SERVICES* gBs;

// What the refused copies left: no table, no heap list, no record handed to
// the stand-in.
void NothingPublished() {
  const uint64_t tables = CountHstiTables(gBs);
  const uint64_t lists = CountHandles(gBs, &kHeapListGuid);
  Check("loader.refused-no-table", tables == 0 && lists == 0, "%lu HSTI tables, %lu heap lists", tables,
        lists);
  void* interface = nullptr;
  uint64_t set64 = ~0ULL;
  if (!standard::IsError(gBs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface)))
    set64 = static_cast<const StandinObservations*>(interface)->Set64Count;
  Check("loader.refused-no-record", set64 == 0, "stand-in saw %lu Set64(296) calls", set64);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SbLoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  gBs = mBootServices;
  if (!ConsoleInit(SystemTable)) return standard::kUnsupported;
  Print("sbloader: begin\n");
  const EFI_STATUS status = LoaderInit(ImageHandle, SystemTable);
  Check("loader.drive", !standard::IsError(status), "device path of the boot drive: %r", status);
  if (!standard::IsError(status)) {
    if (HSTI_LOADER_PRODUCTION) {
      // Ends in the fatal stop on a machine the image does not target.
      LoadAndStart("loader.production", "hsti.efi");
    } else {
      LoadAndStart("loader.standin", "standin.efi");
      Refused("loader.refused-unsigned", "unsigned.efi");
      Refused("loader.refused-tampered", "tampered.efi");
      Refused("loader.refused-other-key", "otherkey.efi");
      NothingPublished();
      LoadAndStart("loader.emu", "hsti_emu.efi");
      LoadAndStart("loader.reader", "hstidump.efi");
      // The integrators' viewer, started without the shell: it lists the
      // table and returns success only when every table is valid.
      LoadAndStart("loader.viewer", "hstiview.efi");
    }
  }
  Shutdown("sbloader");
  return standard::kSuccess;
}
