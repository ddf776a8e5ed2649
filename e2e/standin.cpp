// The platform stand-in (standin.efi), a boot-service driver loaded before
// the driver under test. It gives the firmware what a real platform of the
// driver has and this one lacks: dynamic tokens 296 and 297 (the firmware's
// PCD protocol is wrapped in place, every other token passes through), an
// S3 save table for the record the driver publishes, and an SMM
// Communication protocol that records the close message. Firmware that has
// an SMM Communication protocol of its own (the SMM builds) gets it wrapped
// in place like the PCD protocol: messages for the S3 save handler are
// recorded and answered here, every other message passes through. What it
// saw is kept behind its observation protocol for the reader (hstidump.efi).
#include "e2e/standin.h"

#include "base/memory.h"
#include "base/services.h"
#include "emu/s3_save_table.h"
#include "emu/standard.h"
#include "emu/standard_layout.h"

namespace {

// The S3 save layouts as the platform's other drivers lay them out: tokens
// 296 and 297 and the shared record (the table's address at offset 8); the
// table itself is laid out by emu/s3_save_table.h.
constexpr UINTN kTokenS3PrivateData = 296;
constexpr UINTN kTokenS3CommBuffer = 297;
constexpr size_t kRecordTableOffset = 8;

PCD_PROTOCOL* gOriginalPcd;
EFI_SMM_COMMUNICATION_PROTOCOL* gOriginalSmmCommunication;  // the firmware's, or null
PCD_PROTOCOL gPcd;
uint64_t gToken296;
uint64_t gToken297;
alignas(8) uint8_t gCommBuffer[kStandinCommBufferSize];
StandinObservations gSeen;

// An S3 save table as other drivers of a real platform would have built
// it: only the fields the driver checks, the boundary marker and the close
// mark. Pool memory, since the driver frees it after the hand-over.
void* MakeS3SaveTable() {
  uint8_t* table = static_cast<uint8_t*>(
      PoolAllocZeroed(static_cast<EFI_MEMORY_TYPE>(standard::kBootServicesData), kStandinS3TableSize));
  if (table == nullptr) return nullptr;
  emu::S3SaveTableLayout layout;
  layout.boundaryOffset = kStandinS3BoundaryOffset;
  layout.closeOffset = kStandinS3CloseOffset;
  (void)emu::WriteS3SaveTable(table, kStandinS3TableSize, layout);
  return table;
}

uint64_t EFIAPI StandinGet64(UINTN token) {
  if (token == kTokenS3PrivateData) {
    gSeen.Get64Count++;
    return gToken296;
  }
  if (token == kTokenS3CommBuffer) return gToken297;
  return gOriginalPcd->Get64(token);
}

// The firmware's own Set64 never sees 296 or 297: those numbers belong to
// other items of this firmware.
EFI_STATUS EFIAPI StandinSet64(UINTN token, uint64_t value) {
  if (token == kTokenS3CommBuffer) {
    gToken297 = value;
    return standard::kSuccess;
  }
  if (token != kTokenS3PrivateData) return gOriginalPcd->Set64(token, value);
  gToken296 = value;
  // A driver whose entry failed gives its record back: the table waits for
  // the record published next, as the platform's table builder stores it in
  // whatever record token 296 names.
  if (value == 0) {
    if (gSeen.RecordAddress != 0) gSeen.GivenBack++;
    gSeen.RecordAddress = 0;
    return standard::kSuccess;
  }
  gSeen.Set64Count++;
  // The record published gets the table (made once); the driver has cleared
  // the record before it publishes it, so the pointer stays.
  if (gSeen.RecordAddress == 0) {
    gSeen.RecordAddress = value;
    if (gSeen.TableAddress == 0) gSeen.TableAddress = reinterpret_cast<uintptr_t>(MakeS3SaveTable());
    const uint64_t tableAddress = gSeen.TableAddress;
    MemCopy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(value)) + kRecordTableOffset, &tableAddress,
            sizeof tableAddress);
  }
  return standard::kSuccess;
}

bool ForS3SaveHandler(const void* CommBuffer, UINTN size) {
  if (size < sizeof(EFI_GUID)) return false;
  EFI_GUID guid;
  MemCopy(&guid, CommBuffer, sizeof guid);
  return StandinSameGuid(guid, standard::kS3SaveHandlerGuid<EFI_GUID>);
}

// Records a message for the S3 save handler (any message, when there is no
// firmware protocol to pass it to). The close mark is read here, while the table still
// exists: the driver frees it after the hand-over.
EFI_STATUS EFIAPI StandinCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL*, void* CommBuffer,
                                     UINTN* CommSize) {
  if (CommBuffer == nullptr || CommSize == nullptr) return standard::kInvalidParameter;
  if (gOriginalSmmCommunication != nullptr && !ForS3SaveHandler(CommBuffer, *CommSize))
    return gOriginalSmmCommunication->Communicate(gOriginalSmmCommunication, CommBuffer, CommSize);
  gSeen.CommunicateCount++;
  gSeen.MessageSize = *CommSize;
  MemZero(gSeen.Message, sizeof gSeen.Message);
  MemCopy(gSeen.Message, CommBuffer,
          *CommSize < kStandinMessageCapacity ? *CommSize : kStandinMessageCapacity);
  if (gSeen.TableAddress != 0) {
    const uint8_t* table = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(gSeen.TableAddress));
    MemCopy(&gSeen.CloseMark, table + kStandinS3CloseOffset, sizeof gSeen.CloseMark);
    gSeen.CloseMarkSeen = 1;
  }
  return standard::kSuccess;
}

EFI_SMM_COMMUNICATION_PROTOCOL gSmmCommunication = {StandinCommunicate};

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  EFI_BOOT_SERVICES* bs = mBootServices;
  void* existing = nullptr;
  if (!standard::IsError(bs->LocateProtocol(&kStandinObservationGuid, nullptr, &existing)))
    return standard::kAlreadyStarted;

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                             &standard::kPcdProtocolGuid<EFI_GUID>, nullptr, &count, &handles);
  if (standard::IsError(status)) return standard::kNotFound;
  EFI_HANDLE pcdHandle = count != 0 ? handles[0] : nullptr;
  bs->FreePool(handles);
  if (pcdHandle == nullptr) return standard::kNotFound;
  void* original = nullptr;
  status = bs->HandleProtocol(pcdHandle, &standard::kPcdProtocolGuid<EFI_GUID>, &original);
  if (standard::IsError(status) || original == nullptr) return standard::kNotFound;

  gOriginalPcd = static_cast<PCD_PROTOCOL*>(original);
  MemCopy(&gPcd, gOriginalPcd, sizeof gPcd);
  gPcd.Get64 = StandinGet64;
  gPcd.Set64 = StandinSet64;
  gToken297 = reinterpret_cast<uintptr_t>(gCommBuffer);
  gSeen.Signature = kStandinSignature;
  gSeen.Revision = 1;
  gSeen.CommBuffer = gToken297;

  // The firmware's own SMM Communication protocol, if it has one: a
  // protocol installed beside it would not be the one LocateProtocol finds.
  EFI_HANDLE smmHandle = nullptr;
  count = 0;
  handles = nullptr;
  if (!standard::IsError(bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                                &standard::kSmmCommunicationProtocolGuid<EFI_GUID>, nullptr,
                                                &count, &handles))) {
    smmHandle = count != 0 ? handles[0] : nullptr;
    bs->FreePool(handles);
  }
  if (smmHandle != nullptr) {
    void* smm = nullptr;
    if (standard::IsError(
            bs->HandleProtocol(smmHandle, &standard::kSmmCommunicationProtocolGuid<EFI_GUID>, &smm)) ||
        smm == nullptr)
      return standard::kNotFound;
    gOriginalSmmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(smm);
    gSeen.SmmWrapped = 1;
  }

  // Our own protocol first, the wrappers last: once one is in place the
  // image must stay resident, so nothing may fail after it.
  EFI_HANDLE handle = nullptr;
  status =
      smmHandle != nullptr
          ? bs->InstallProtocolInterface(&handle, &kStandinObservationGuid,
                                         static_cast<EFI_INTERFACE_TYPE>(standard::kNativeInterface), &gSeen)
          : bs->InstallMultipleProtocolInterfaces(&handle, &standard::kSmmCommunicationProtocolGuid<EFI_GUID>,
                                                  &gSmmCommunication, &kStandinObservationGuid, &gSeen,
                                                  nullptr);
  if (standard::IsError(status)) return status;
  status = bs->ReinstallProtocolInterface(pcdHandle, &standard::kPcdProtocolGuid<EFI_GUID>, original, &gPcd);
  if (standard::IsError(status)) {
    if (smmHandle != nullptr)
      bs->UninstallProtocolInterface(handle, &kStandinObservationGuid, &gSeen);
    else
      bs->UninstallMultipleProtocolInterfaces(handle, &standard::kSmmCommunicationProtocolGuid<EFI_GUID>,
                                              &gSmmCommunication, &kStandinObservationGuid, &gSeen, nullptr);
    return status;
  }
  if (smmHandle != nullptr) {
    // Past this point the PCD wrapper is in place; a failure here leaves the
    // firmware's protocol as it was, and the reader sees SmmWrapped 0.
    if (standard::IsError(bs->ReinstallProtocolInterface(smmHandle,
                                                         &standard::kSmmCommunicationProtocolGuid<EFI_GUID>,
                                                         gOriginalSmmCommunication, &gSmmCommunication)))
      gSeen.SmmWrapped = 0;
  }
  (void)ImageHandle;
  return standard::kSuccess;
}
