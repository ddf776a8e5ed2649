# The UEFI images of the OVMF runs (e2e/run.sh): the emulation image in two
# builds, the platform stand-in, a second HSTI producer and the table reader
# (hstiview.efi, the integrators' viewer, comes from tools/uefi/uefi.cmake).
# Included by cmake/firmware.cmake.
set(_e2e ${CMAKE_SOURCE_DIR}/e2e)

# The driver on the emulated machine, with the entry wrapper that builds the
# machine first.
set(_emu_sources ${HSTI_DRIVER_SOURCES} ${HSTI_MACHINE_SOURCES} ${_e2e}/emu_image.cpp)
hsti_efi_image(hsti_emu SOURCES ${_emu_sources} ENTRY EmuImageEntry)
# With debug print on, the serial sink writes to the second UART (0x2F8):
# the FIFO sink always writes to 0x3F8, the firmware's console, and two sinks
# on one UART would show every message twice, interleaved where a message is
# printed piece by piece.
hsti_efi_image(hsti_emu_print SOURCES ${_emu_sources} ENTRY EmuImageEntry
  DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1 HSTI_PCD_DEBUG_SERIAL_BASE=0x2F8)

hsti_efi_image(standin ENTRY StandinEntry SOURCES ${_e2e}/standin.cpp
  ${CMAKE_SOURCE_DIR}/base/memory.cpp ${CMAKE_SOURCE_DIR}/base/services.cpp ${CMAKE_SOURCE_DIR}/base/crt.cpp)

# A second HSTI producer of our own (role 1, another implementation ID), for
# the scenario boot.
hsti_efi_image(producer ENTRY ProducerEntry SOURCES ${_e2e}/producer.cpp
  ${CMAKE_SOURCE_DIR}/base/memory.cpp ${CMAKE_SOURCE_DIR}/base/services.cpp ${CMAKE_SOURCE_DIR}/base/crt.cpp)

# The reader links the whole driver for its validity rule and formatter;
# the linker keeps only what the reader reaches.
hsti_efi_image(hstidump ENTRY HstiDumpMain SUBSYSTEM efi_application
  SOURCES ${_e2e}/hstidump.cpp ${_e2e}/console.cpp ${HSTI_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/base/processor_real.cpp)

# The boot application of the Secure Boot runs (\EFI\BOOT\BOOTX64.EFI), in
# two plans: the stand-in, three refused copies, the emulation image and the
# reader; or the production image alone.
set(_loader_sources ${_e2e}/sbloader.cpp ${_e2e}/console.cpp ${HSTI_DRIVER_SOURCES}
  ${CMAKE_SOURCE_DIR}/base/processor_real.cpp)
hsti_efi_image(sbloader ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources})
hsti_efi_image(sbloader_production ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DEFINES HSTI_LOADER_PRODUCTION=1)

include(${CMAKE_SOURCE_DIR}/packaging/packaging.cmake)
