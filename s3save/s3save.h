// S3 save support: the shared private record, its two events and the hand
// over of the S3 save table to SMM.
#pragma once

#include "base/uefi.h"

// The record shared by every driver that carries this service, found through
// token 296 and handed to the S3 save SMM handler. Pool memory of type
// EfiRuntimeServicesData; freed only by the driver that created it, when its
// entry fails (S3SaveDestructor).
struct QelS3SaveTable;
struct QelS3LibPrivateData {
  BOOLEAN BootScriptLocked;  // 1 once the DXE SMM Ready-To-Lock protocol was seen
  BOOLEAN TableClosed;       // 1 once the S3 save table went to SMM
  uint8_t Reserved[6];
  QelS3SaveTable* Table;  // built and stored by other drivers, or null
};
static_assert(offsetof(QelS3LibPrivateData, BootScriptLocked) == 0);
static_assert(offsetof(QelS3LibPrivateData, TableClosed) == 1);
static_assert(offsetof(QelS3LibPrivateData, Reserved) == 2);
static_assert(offsetof(QelS3LibPrivateData, Table) == 8);
static_assert(sizeof(QelS3LibPrivateData) == 16);

// The start of the S3 save table: only the fields read here. The rest of it
// belongs to the drivers that build it.
struct QelS3SaveTable {
  uint32_t Signature;
  uint8_t Reserved[28];
  uint64_t BoundaryOffset;  // from the table start to a u32 boundary marker
  uint64_t CloseOffset;     // from the table start to the u16 close mark
};
static_assert(offsetof(QelS3SaveTable, Signature) == 0);
static_assert(offsetof(QelS3SaveTable, BoundaryOffset) == 32);
static_assert(offsetof(QelS3SaveTable, CloseOffset) == 40);
static_assert(sizeof(QelS3SaveTable) == 48);

inline constexpr uint32_t kQelS3SaveTableSignature = 0x54335341;  // "AS3T" in memory order
inline constexpr uint32_t kQelS3SaveTableBoundary = 0x01558844;
inline constexpr uint16_t kQelS3SaveTableClosed = 0xFFFF;

// The close message in the communication buffer of token 297.
struct QelS3SaveCloseMessage {
  EFI_SMM_COMMUNICATE_HEADER Header;  // the handler's GUID, MessageLength 16
  uint32_t Command;
  uint32_t Reserved;
  uint64_t PrivateData;  // address of the QelS3LibPrivateData record
};
static_assert(offsetof(QelS3SaveCloseMessage, Header.HeaderGuid) == 0);
static_assert(offsetof(QelS3SaveCloseMessage, Header.MessageLength) == 16);
static_assert(offsetof(QelS3SaveCloseMessage, Command) == 24);
static_assert(offsetof(QelS3SaveCloseMessage, Reserved) == 28);
static_assert(offsetof(QelS3SaveCloseMessage, PrivateData) == 32);
static_assert(sizeof(QelS3SaveCloseMessage) == 40);

inline constexpr uint32_t kQelS3SaveCloseCommand = 1;
inline constexpr uint64_t kQelS3SaveCloseDataLength = 16;

inline constexpr EFI_GUID kQelS3SaveSmmHandlerGuid = {
    0x5C4061F0, 0xD051, 0x4F43, {0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}};

// Dynamic configuration tokens of the PCD protocol.
inline constexpr UINTN kPcdQelS3LibPrivateDataAddress = 296;
inline constexpr UINTN kPcdQelS3LibCommBufferAddress = 297;

// MMIO configuration base address register; bit 0 is its enable.
inline constexpr uint32_t kMmioCfgBaseMsr = 0xC0010058;

extern "C" {

// The record in use: created or adopted by S3SaveConstructor, else null.
extern QelS3LibPrivateData* mQelS3LibPrivateData;

[[nodiscard]] EFI_STATUS S3SaveConstructor(void);
// Closes the events the constructor created; then, with both closed, gives
// back the record the constructor created (token 296 back to 0, the record
// freed). A record adopted from another driver stays as it is.
void S3SaveDestructor(void);
// Back to the state of a freshly loaded image: no record, no events, no PCD
// protocol. For a host that binds one copy of the driver to a new platform.
void S3SaveReset(void);
void EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, void* Context);
void EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, void* Context);

}  // extern "C"
