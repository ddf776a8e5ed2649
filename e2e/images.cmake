# The UEFI images of the OVMF runs (e2e/run.sh): the emulation image in two
# builds, the platform stand-in and the table reader. Included by
# cmake/firmware.cmake.
set(_e2e ${CMAKE_SOURCE_DIR}/e2e)

# The driver on the emulated machine, with the entry wrapper that builds the
# machine first.
set(_emu_sources ${HSTI_DRIVER_SOURCES} ${HSTI_MACHINE_SOURCES} ${_e2e}/emu_image.cpp)
hsti_efi_image(hsti_emu SOURCES ${_emu_sources} ENTRY EmuImageEntry)
hsti_efi_image(hsti_emu_print SOURCES ${_emu_sources} ENTRY EmuImageEntry
  DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1)

hsti_efi_image(standin ENTRY StandinEntry SOURCES ${_e2e}/standin.cpp
  ${CMAKE_SOURCE_DIR}/base/memory.cpp ${CMAKE_SOURCE_DIR}/base/services.cpp ${CMAKE_SOURCE_DIR}/base/crt.cpp)

# The reader links the whole driver for its validity rule and formatter;
# the linker keeps only what the reader reaches.
hsti_efi_image(hstidump ENTRY HstiDumpMain SUBSYSTEM efi_application
  SOURCES ${_e2e}/hstidump.cpp ${_e2e}/console.cpp ${HSTI_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/hw/processor_real.cpp)

# The boot application of the Secure Boot runs (\EFI\BOOT\BOOTX64.EFI), in
# two plans: the stand-in, three refused copies, the emulation image and the
# reader; or the production image alone.
set(_loader_sources ${_e2e}/sbloader.cpp ${_e2e}/console.cpp ${HSTI_DRIVER_SOURCES}
  ${CMAKE_SOURCE_DIR}/hw/processor_real.cpp)
hsti_efi_image(sbloader ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources})
hsti_efi_image(sbloader_production ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DEFINES HSTI_LOADER_PRODUCTION=1)

include(${CMAKE_SOURCE_DIR}/packaging/packaging.cmake)
