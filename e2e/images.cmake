# The UEFI images of the OVMF runs (e2e/run.sh): the emulation image in two
# builds, the platform stand-in, a second HSTI producer and the table reader
# (hstiview.efi, the integrators' viewer, comes from tools/uefi/uefi.cmake).
# Included by cmake/firmware.cmake.
set(_e2e ${CMAKE_SOURCE_DIR}/e2e)

# The driver on the emulated machine, with the entry wrapper that builds the
# machine first.
hsti_firmware_driver(hsti_fw_emu)
# With debug print on, the serial sink writes to the second UART (0x2F8):
# the FIFO sink always writes to 0x3F8, the firmware's console, and two sinks
# on one UART would show every message twice, interleaved where a message is
# printed piece by piece.
hsti_firmware_driver(hsti_fw_emu_print DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1 HSTI_PCD_DEBUG_SERIAL_BASE=0x2F8)
set(_emu_sources ${HSTI_MACHINE_SOURCES} ${_e2e}/emu_image.cpp ${_e2e}/emu_platform.cpp)
hsti_efi_image(hsti_emu SOURCES ${_emu_sources} DRIVER hsti_fw_emu ENTRY EmuImageEntry)
hsti_efi_image(hsti_emu_print SOURCES ${_emu_sources} DRIVER hsti_fw_emu_print ENTRY EmuImageEntry
  DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1 HSTI_PCD_DEBUG_SERIAL_BASE=0x2F8)

hsti_efi_image(standin ENTRY StandinEntry SOURCES ${_e2e}/standin.cpp DRIVER hsti_fw FOLDERS base)

# A second HSTI producer of our own (role 1, another implementation ID), for
# the scenario boot.
hsti_efi_image(producer ENTRY ProducerEntry SOURCES ${_e2e}/producer.cpp DRIVER hsti_fw FOLDERS base)

# The reader links the whole driver for its formatter (the linker keeps only
# what the reader reaches) and the host side's table rule (text/hsti_text.cpp).
hsti_efi_image(hstidump ENTRY HstiDumpMain SUBSYSTEM efi_application
  SOURCES ${_e2e}/hstidump.cpp ${_e2e}/console.cpp ${CMAKE_SOURCE_DIR}/text/hsti_text.cpp DRIVER hsti_fw)

# The boot application of the Secure Boot runs (\EFI\BOOT\BOOTX64.EFI), in
# two plans: the stand-in, three refused copies, the emulation image and the
# reader; or the production image alone.
set(_loader_sources ${_e2e}/sbloader.cpp ${_e2e}/console.cpp ${_e2e}/handles.cpp ${_e2e}/loading.cpp)
hsti_efi_image(sbloader ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DRIVER hsti_fw)
hsti_efi_image(sbloader_production ENTRY SbLoaderMain SUBSYSTEM efi_application SOURCES ${_loader_sources}
  DRIVER hsti_fw DEFINES HSTI_LOADER_PRODUCTION=1)

# The boot with failing starts: starts the emulation image with one of the
# driver's AllocatePool calls failing, twice, before the shell starts it.
hsti_efi_image(failstart ENTRY FailStartMain SUBSYSTEM efi_application
  SOURCES ${_e2e}/failstart.cpp ${_e2e}/console.cpp ${_e2e}/handles.cpp ${_e2e}/loading.cpp DRIVER hsti_fw)

# The loader of the run-time dispatch boots: hands volumes to the DXE
# dispatcher, from the shell or (fvloader_secure) as the Secure Boot
# build's boot application.
set(_fvloader_sources ${_e2e}/fvloader.cpp ${_e2e}/handles.cpp ${_e2e}/loading.cpp ${_e2e}/console.cpp)
hsti_efi_image(fvloader ENTRY FvLoaderMain SUBSYSTEM efi_application SOURCES ${_fvloader_sources}
  DRIVER hsti_fw)
hsti_efi_image(fvloader_secure ENTRY FvLoaderMain SUBSYSTEM efi_application SOURCES ${_fvloader_sources}
  DRIVER hsti_fw DEFINES HSTI_LOADER_SECURE=1)

include(${CMAKE_SOURCE_DIR}/packaging/packaging.cmake)

# The FFS files and volumes of the boots in firmware volumes (e2e/run.sh,
# boots "dispatch" and "flash..."), written by fv.py from INFs next to the
# images: the stand-in and the emulation image with the shipped DEPEX
# (hsti_emu.ffs is HstiDxe.inf with the emulation build of the image), and
# the emulation image under a DEPEX naming a protocol nobody installs.
# refused.fv holds what dispatch.fv holds under a name of its own: run.sh
# damages its header, and a volume OVMF refused keeps its name taken.
foreach(_inf StandinDxe HstiAbsentDxe)
  configure_file(${_e2e}/${_inf}.inf ${CMAKE_BINARY_DIR}/${_inf}.inf COPYONLY)
endforeach()
set(_b ${CMAKE_BINARY_DIR})
add_custom_command(OUTPUT ${_b}/absent.depex
  COMMAND ${HSTI_FV_TOOL} depex ${_b}/absent.depex D724C30A-22DD-4894-860F-2614E84E8EFF
  DEPENDS ${HSTI_FV_TOOL_FILES} VERBATIM)
add_custom_command(OUTPUT ${_b}/standin.ffs
  COMMAND ${HSTI_FV_TOOL} ffs ${_b}/StandinDxe.inf ${_b}/standin.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/StandinDxe.inf ${_b}/standin.efi ${_b}/hsti.depex VERBATIM)
add_custom_command(OUTPUT ${_b}/hsti_emu.ffs
  COMMAND ${HSTI_FV_TOOL} ffs ${_b}/HstiDxe.inf ${_b}/hsti_emu.ffs --pe32 ${_b}/hsti_emu.efi
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/HstiDxe.inf ${_b}/hsti_emu.efi ${_b}/hsti.depex VERBATIM)
add_custom_command(OUTPUT ${_b}/hsti_absent.ffs
  COMMAND ${HSTI_FV_TOOL} ffs ${_b}/HstiAbsentDxe.inf ${_b}/hsti_absent.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/HstiAbsentDxe.inf ${_b}/hsti_emu.efi ${_b}/absent.depex VERBATIM)
add_custom_command(OUTPUT ${_b}/dispatch.fv
  COMMAND ${HSTI_FV_TOOL} volume ${_b}/dispatch.fv --name 0B284A10-F0EA-4098-9F2E-8963AAFCFC8A
          ${_b}/standin.ffs ${_b}/hsti_emu.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/standin.ffs ${_b}/hsti_emu.ffs VERBATIM)
add_custom_command(OUTPUT ${_b}/refused.fv
  COMMAND ${HSTI_FV_TOOL} volume ${_b}/refused.fv --name F3941B5C-BAFA-47FB-BFBF-D050C963080A
          ${_b}/standin.ffs ${_b}/hsti_emu.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/standin.ffs ${_b}/hsti_emu.ffs VERBATIM)
add_custom_command(OUTPUT ${_b}/absent.fv
  COMMAND ${HSTI_FV_TOOL} volume ${_b}/absent.fv ${_b}/hsti_absent.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${_b}/hsti_absent.ffs VERBATIM)
add_custom_target(e2e_volumes ALL DEPENDS ${_b}/standin.ffs ${_b}/hsti_emu.ffs ${_b}/dispatch.fv ${_b}/refused.fv
  ${_b}/absent.fv)
