/* S3 save support (library hsti_kit_s3save): one record per boot, found
 * through token 296 of the PCD protocol. The first driver whose
 * S3SaveConstructor finds token 296 at 0 creates the record, publishes it
 * and owns its two events (DXE SMM Ready-To-Lock, and ready-to-boot, where
 * the S3 save table is closed and handed to SMM once); every later driver
 * adopts the record and creates nothing. S3SaveConstructor runs inside
 * RunConstructors (start.h). */
#ifndef HSTI_KIT_S3SAVE_H
#define HSTI_KIT_S3SAVE_H

#include "hsti_kit/types.h"

HSTI_KIT_VERSION_USE(s3save)

#define HSTI_KIT_PCD_S3_PRIVATE_DATA_ADDRESS 296u /* the record */
#define HSTI_KIT_PCD_S3_COMM_BUFFER_ADDRESS 297u  /* the platform's communication buffer */

/* The shared record, 16 bytes of EfiRuntimeServicesData, never freed. The
 * S3 save table is built by other drivers, which store its address here. */
typedef struct {
  uint8_t BootScriptLocked;
  uint8_t TableClosed;
  uint8_t Reserved[6];
  void* Table;
} QelS3LibPrivateData;
HSTI_KIT_STATIC_ASSERT(sizeof(QelS3LibPrivateData) == 16, "the S3 save record is 16 bytes");
HSTI_KIT_STATIC_ASSERT(offsetof(QelS3LibPrivateData, Table) == 8, "Table at 8");

HSTI_KIT_EXTERN_C_BEGIN

/* The record in use (created or adopted), else null. */
extern QelS3LibPrivateData* mQelS3LibPrivateData;

HstiKitStatus S3SaveConstructor(void);
/* Closes the events this driver created; for a driver whose entry fails. */
void S3SaveDestructor(void);

HSTI_KIT_EXTERN_C_END

#endif /* HSTI_KIT_S3SAVE_H */
