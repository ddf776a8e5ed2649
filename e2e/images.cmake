# The UEFI images of the OVMF runs (e2e/run.sh): the emulation image in two
# builds, the platform stand-in and the table reader. Included by
# cmake/firmware.cmake.
set(_e2e ${CMAKE_SOURCE_DIR}/e2e)

# The driver on the emulated machine, with the entry wrapper that builds the
# machine first.
hsti_firmware_driver(hsti_fw_emu)
hsti_firmware_driver(hsti_fw_emu_print DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1)
set(_emu_sources ${HSTI_MACHINE_SOURCES} ${_e2e}/emu_image.cpp)
hsti_efi_image(hsti_emu SOURCES ${_emu_sources} DRIVER hsti_fw_emu ENTRY EmuImageEntry)
hsti_efi_image(hsti_emu_print SOURCES ${_emu_sources} DRIVER hsti_fw_emu_print ENTRY EmuImageEntry
  DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1)

hsti_efi_image(standin ENTRY StandinEntry SOURCES ${_e2e}/standin.cpp DRIVER hsti_fw FOLDERS base)

# The reader links the whole driver for its validity rule and formatter;
# the linker keeps only what the reader reaches.
hsti_efi_image(hstidump ENTRY HstiDumpMain SUBSYSTEM efi_application
  SOURCES ${_e2e}/hstidump.cpp ${_e2e}/console.cpp DRIVER hsti_fw)

# The boot application of the Secure Boot runs (\EFI\BOOT\BOOTX64.EFI), in
# two plans: the stand-in, three refused copies, the emulation image and the
# reader; or the production image alone.
set(_loader_sources ${_e2e}/sbloader.cpp ${_e2e}/console.cpp)
hsti_efi_image(sbloader ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DRIVER hsti_fw)
hsti_efi_image(sbloader_production ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DRIVER hsti_fw DEFINES HSTI_LOADER_PRODUCTION=1)

include(${CMAKE_SOURCE_DIR}/packaging/packaging.cmake)
