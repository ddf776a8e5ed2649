// S3 save support: creates or adopts the shared private record, marks it when
// the DXE SMM Ready-To-Lock protocol appears, and at ready-to-boot checks and
// closes the S3 save table and hands it to the S3 save handler in SMM.
#include "s3save/s3save.h"

#include "base/memory.h"
#include "base/services.h"
#include "base/unaligned.h"
#include "debug/debug_print.h"
#include "hw/fatal_stop.h"
#include "hw/hw_access.h"
#include "hw/port_codes.h"

extern "C" {
QelS3LibPrivateData* mQelS3LibPrivateData = nullptr;
}

namespace {

// Module state. An event handle goes back to null once the event is closed,
// so nothing closes it a second time.
EFI_EVENT mBootScriptLockEvent = nullptr;
EFI_EVENT mCloseTableEvent = nullptr;
PCD_PROTOCOL* mPcdProtocol = nullptr;
// The record this image created this boot, or null: the only record it may
// ever give back. One adopted from another driver is never released.
QelS3LibPrivateData* mCreatedRecord = nullptr;

constexpr uint64_t kMmioCfgBaseEnable = 1;

// The PCD protocol, looked up on first use and kept. Without it there is no
// record to find or publish and no communication buffer: the caller gives up.
PCD_PROTOCOL* PcdProtocol() {
  if (mPcdProtocol != nullptr) return mPcdProtocol;
  void* interface = nullptr;
  if (mBootServices == nullptr ||
      EFI_ERROR(mBootServices->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    FatalStop(kStopS3SavePcdProtocolMissing);
    DebugPrint(kDebugLevelS3Save, "QelS3SaveLib locate PcdProtocol fail\n");
    return nullptr;
  }
  mPcdProtocol = static_cast<PCD_PROTOCOL*>(interface);
  return mPcdProtocol;
}

// Closes `event`; once it is closed, *handle forgets it if it names it.
EFI_STATUS CloseEventOf(EFI_EVENT* handle, EFI_EVENT event) {
  EFI_STATUS status = mBootServices->CloseEvent(event);
  if (status == EFI_SUCCESS && *handle == event) *handle = nullptr;
  return status;
}

// A failed entry unloads this image, and with it the notify functions that
// would close the table at ready-to-boot. Left at token 296, the record
// would be adopted by the next driver that carries this service, which then
// creates no events: the table would never be closed. So the record this
// image created goes back, once no event of this image can reach it: token
// 296 returns to 0 and the next driver creates a record and events of its
// own. A token that still names the record and cannot be cleared keeps it.
void GiveBackCreatedRecord() {
  QelS3LibPrivateData* record = mCreatedRecord;
  if (record == nullptr || mBootScriptLockEvent != nullptr || mCloseTableEvent != nullptr) return;
  // Handed to the SMM handler already: it knows the address.
  if (record->TableClosed != 0) return;
  PCD_PROTOCOL* pcd = PcdProtocol();
  if (pcd == nullptr) return;
  const uint64_t address = reinterpret_cast<uint64_t>(record);
  if (pcd->Get64(kPcdQelS3LibPrivateDataAddress) == address &&
      EFI_ERROR(pcd->Set64(kPcdQelS3LibPrivateDataAddress, 0))) {
    return;
  }
  mCreatedRecord = nullptr;
  if (mQelS3LibPrivateData == record) mQelS3LibPrivateData = nullptr;
  PoolFree(record);
}

}  // namespace

extern "C" {

EFI_STATUS S3SaveConstructor(void) {
  PCD_PROTOCOL* pcd = PcdProtocol();
  if (pcd == nullptr) return EFI_NOT_FOUND;
  uint64_t shared = pcd->Get64(kPcdQelS3LibPrivateDataAddress);

  if ((MsrRead(kMmioCfgBaseMsr) & kMmioCfgBaseEnable) == 0) FatalStop(kStopS3SaveMmioCfgDisabled);

  // Another driver made the record and owns its events.
  if (shared != 0) {
    mQelS3LibPrivateData = reinterpret_cast<QelS3LibPrivateData*>(shared);
    return EFI_SUCCESS;
  }

  DebugPrint(kDebugLevelS3Save, "QelS3LibPrivateData allocation\n");
  auto* record =
      static_cast<QelS3LibPrivateData*>(PoolAllocZeroed(EfiRuntimeServicesData, sizeof(QelS3LibPrivateData)));
  if (record == nullptr) {
    FatalStop(kStopS3SaveRecordAllocation);
    DebugPrint(kDebugLevelS3Save, "QelS3LibPrivateData allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  record->BootScriptLocked = 0;
  record->TableClosed = 0;
  record->Table = nullptr;
  (void)pcd->Set64(kPcdQelS3LibPrivateDataAddress, reinterpret_cast<uint64_t>(record));
  // Before any event exists: a callback that runs at once needs the record.
  mQelS3LibPrivateData = record;
  mCreatedRecord = record;

  EFI_EVENT event = nullptr;
  (void)mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveBootScriptLockCallBack, nullptr,
                                   &event);
  if (event == nullptr) {
    FatalStop(kStopS3SaveBootScriptLockEvent);
    DebugPrint(kDebugLevelS3Save, "QelS3SaveLib create BootScriptLock Event fail\n");
    return EFI_UNSUPPORTED;
  }
  // Kept before the signal: when the protocol is already there, the callback
  // closes the event at once and the handle must be forgotten with it.
  mBootScriptLockEvent = event;
  void* registration = nullptr;
  (void)mBootServices->RegisterProtocolNotify(&kDxeSmmReadyToLockProtocolGuid, event, &registration);
  (void)mBootServices->SignalEvent(event);

  EFI_STATUS status =
      mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveCloseTableCallBack, nullptr,
                                   &kEventReadyToBootGuid, &mCloseTableEvent);
  if (status != EFI_SUCCESS) {
    FatalStop(kStopS3SaveCloseTableEvent);
    if (EFI_ERROR(status)) {
      DebugPrint(kDebugLevelS3Save, "QelS3SaveLib create CloseTable Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

void S3SaveDestructor(void) {
  if (mBootScriptLockEvent != nullptr &&
      CloseEventOf(&mBootScriptLockEvent, mBootScriptLockEvent) != EFI_SUCCESS) {
    FatalStop(kStopS3SaveCloseBootScriptLock);
  }
  if (mCloseTableEvent != nullptr && CloseEventOf(&mCloseTableEvent, mCloseTableEvent) != EFI_SUCCESS) {
    FatalStop(kStopS3SaveCloseCloseTable);
    return;
  }
  GiveBackCreatedRecord();
}

void S3SaveReset(void) {
  mQelS3LibPrivateData = nullptr;
  mBootScriptLockEvent = nullptr;
  mCloseTableEvent = nullptr;
  mPcdProtocol = nullptr;
  mCreatedRecord = nullptr;
}

void EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, [[maybe_unused]] void* Context) {
  void* interface = nullptr;
  // Not there yet: the event stays registered for the installation.
  if (EFI_ERROR(mBootServices->LocateProtocol(&kDxeSmmReadyToLockProtocolGuid, nullptr, &interface))) {
    return;
  }
  if (Event != nullptr) (void)CloseEventOf(&mBootScriptLockEvent, Event);
  if (mQelS3LibPrivateData != nullptr) mQelS3LibPrivateData->BootScriptLocked = 1;
}

void EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, [[maybe_unused]] void* Context) {
  if (Event != nullptr) (void)CloseEventOf(&mCloseTableEvent, Event);
  DebugPrint(kDebugLevelS3Save, "QelS3SaveCloseTableCallBack\n");

  QelS3LibPrivateData* record = mQelS3LibPrivateData;
  if (record == nullptr || record->Table == nullptr) {
    DebugPrint(kDebugLevelS3Save, "mQelS3LibPrivateData is NULL\n");
    return;
  }
  // Handed over and freed at an earlier signal (the event outlived it when
  // its close failed): the Table field only keeps the old address.
  if (record->TableClosed != 0) return;

  // The table checked here is the one closed and freed: the SMM handler runs
  // inside Communicate and may store another address in the record. Other
  // drivers built the table, so its fields are read at any alignment.
  QelS3SaveTable* checked = record->Table;
  uint8_t* table = reinterpret_cast<uint8_t*>(checked);
  if (LoadUnaligned<uint32_t>(table + offsetof(QelS3SaveTable, Signature)) != kQelS3SaveTableSignature) {
    FatalStop(kStopS3SaveTableSignature);
    DebugPrint(kDebugLevelS3Save, "QelS3Lib table Signature check fail\n");
    return;
  }
  const uint64_t boundaryOffset = LoadUnaligned<uint64_t>(table + offsetof(QelS3SaveTable, BoundaryOffset));
  if (LoadUnaligned<uint32_t>(table + boundaryOffset) != kQelS3SaveTableBoundary) {
    FatalStop(kStopS3SaveTableBoundary);
    DebugPrint(kDebugLevelS3Save, "QelS3Lib table boundary check fail\n");
    return;
  }
  const uint64_t closeOffset = LoadUnaligned<uint64_t>(table + offsetof(QelS3SaveTable, CloseOffset));
  StoreUnaligned<uint16_t>(table + closeOffset, kQelS3SaveTableClosed);

  PCD_PROTOCOL* pcd = PcdProtocol();
  if (pcd == nullptr) return;
  uint64_t address = pcd->Get64(kPcdQelS3LibCommBufferAddress);
  if (address == 0) {
    FatalStop(kStopS3SaveCommBufferMissing);
    return;
  }
  // The platform's buffer may sit at any address: the message is built here
  // and copied in byte-wise.
  auto* buffer = reinterpret_cast<uint8_t*>(address);
  QelS3SaveCloseMessage message;
  message.Header.HeaderGuid = kQelS3SaveSmmHandlerGuid;
  message.Header.MessageLength = kQelS3SaveCloseDataLength;
  message.Command = kQelS3SaveCloseCommand;
  message.Reserved = 0;
  message.PrivateData = reinterpret_cast<uint64_t>(record);
  MemZero(buffer, sizeof(QelS3SaveCloseMessage));
  MemCopy(buffer, &message, sizeof(QelS3SaveCloseMessage));

  void* interface = nullptr;
  EFI_STATUS status = mBootServices->LocateProtocol(&kSmmCommunicationProtocolGuid, nullptr, &interface);
  if (status != EFI_SUCCESS) {
    FatalStop(kStopS3SaveSmmCommunicationMissing);
    // A failed lookup may leave anything in the variable.
    if (EFI_ERROR(status)) interface = nullptr;
  }
  if (interface == nullptr) {
    DebugPrint(kDebugLevelS3Save, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  auto* smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(interface);
  UINTN size = sizeof(QelS3SaveCloseMessage);
  (void)smm->Communicate(smm, buffer, &size);

  record->TableClosed = 1;
  PoolFree(checked);
}

}  // extern "C"
