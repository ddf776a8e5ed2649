// A new S3 save table in the emulated firmware's pool (emu/s3_save_table.h).
#include "emu/s3_save_table.h"

#include "emu/firmware.h"

namespace emu {

uint8_t* NewS3SaveTable(Firmware& fw, const S3SaveTableLayout& layout) {
  void* table = nullptr;
  if (standard::IsError(fw.BootServices()->AllocatePool(
          static_cast<EFI_MEMORY_TYPE>(standard::kBootServicesData), kS3SaveTableSize, &table)))
    return nullptr;
  if (!WriteS3SaveTable(table, kS3SaveTableSize, layout)) {
    (void)fw.BootServices()->FreePool(table);
    return nullptr;
  }
  return static_cast<uint8_t*>(table);
}

}  // namespace emu
