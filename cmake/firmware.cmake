# Firmware images, linked by lld-link from freestanding objects. -flto: the
# objects are bitcode and code is generated once for the whole image at link
# time, which inlines and drops across files (a quarter of the production
# image's code).
set(HSTI_FIRMWARE_FLAGS --target=x86_64-unknown-windows -Oz -flto ${HSTI_DRIVER_FLAGS}
  -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections)

find_program(HSTI_PYTHON NAMES python3 REQUIRED)

# The real processor backend stays native code, outside the link-time
# optimisation: every seam operation the image uses remains a function of
# its own with the firmware calling convention, which the shipped-image
# harness finds by name in the link map and calls or breaks on.
set_source_files_properties(${CMAKE_SOURCE_DIR}/hw/processor_real.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)

# A copy of the driver for firmware images (hsti_driver_copy), built with
# the firmware flags.
function(hsti_firmware_driver name)
  cmake_parse_arguments(ARG "REAL_BACKEND" "" "DEFINES" ${ARGN})
  set(real "")
  if(ARG_REAL_BACKEND)
    set(real REAL_BACKEND)
  endif()
  hsti_driver_copy(${name} FLAGS ${HSTI_FIRMWARE_FLAGS} DEFINES HSTI_FREESTANDING_IMAGE=1 ${ARG_DEFINES} ${real})
endfunction()

# hsti_efi_image(name [SOURCES ...] [DRIVER copy [FOLDERS folder...]]
#                [DEFINES ...] [ENTRY sym] [SUBSYSTEM s] [DIR dir]
#                [LINK_OPTIONS ...]) -> dir/name.efi (default: the build
# root), with its link map dir/name.map, its section sizes in
# dir/name.sections.txt (also printed when it is linked) and the native
# object the link generated, dir/name.efi.lto.obj (/lldsavetemps; the image
# checks read it, since the compiled objects are bitcode). SOURCES are the
# image's own, compiled with DEFINES; DRIVER links the objects of a copy made
# by hsti_firmware_driver (of FOLDERS only, when given). Every boot-service
# driver image made so far gets the image checks of tests/image/firmware.cmake.
function(hsti_efi_image name)
  cmake_parse_arguments(ARG "" "ENTRY;SUBSYSTEM;DIR;DRIVER" "SOURCES;DEFINES;LINK_OPTIONS;FOLDERS" ${ARGN})
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntryPoint)
  endif()
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_BINARY_DIR})
  endif()
  set(objects "")
  if(ARG_SOURCES)
    add_library(${name}_objs OBJECT ${ARG_SOURCES})
    target_include_directories(${name}_objs PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name}_objs PRIVATE ${HSTI_FIRMWARE_FLAGS})
    target_compile_definitions(${name}_objs PRIVATE HSTI_FREESTANDING_IMAGE=1 ${ARG_DEFINES})
    list(APPEND objects $<TARGET_OBJECTS:${name}_objs>)
  endif()
  if(ARG_DRIVER)
    hsti_driver_objects(driver_objects ${ARG_DRIVER} ${ARG_FOLDERS})
    list(APPEND objects ${driver_objects})
  endif()
  set(out ${ARG_DIR}/${name}.efi)
  # /Brepro: the same sources give the same image bytes (no link time stamp).
  # /filealign:32: section data lies on 32-byte boundaries in the file rather
  # than on 512-byte ones; in memory every section still starts on its own
  # 4 KiB page (the default section alignment), which platforms that protect
  # images per section need, and which the shipped-image harness requires.
  add_custom_command(OUTPUT ${out} ${out}.lto.obj ${ARG_DIR}/${name}.map ${ARG_DIR}/${name}.sections.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DIR}
    COMMAND ${HSTI_LLD_LINK} /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY}
            /nodefaultlib /dll /opt:ref /Brepro /filealign:32 /map:${ARG_DIR}/${name}.map ${ARG_LINK_OPTIONS}
            /lldsavetemps
            /out:${out} ${objects}
    COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/tools/pe_check.py sizes ${out}
            --out ${ARG_DIR}/${name}.sections.txt
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/tools/pe_check.py ${CMAKE_SOURCE_DIR}/packaging/pe_rules.py
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  # Its objects, for the image checks.
  set_property(GLOBAL PROPERTY HSTI_IMAGE_OBJECTS_${name} "${objects}")
  # Boot-service drivers are checked like the production image (tests/image).
  if(ARG_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set_property(GLOBAL APPEND PROPERTY HSTI_DRIVER_IMAGES "${name}|${out}|${ARG_ENTRY}")
  endif()
endfunction()

# The driver with the real processor backend: the production image's copy
# (with the build-time settings of HSTI_IMAGE_DEFINES), and the one linked
# into the UEFI applications of e2e/ (the build's own settings).
hsti_firmware_driver(hsti_fw REAL_BACKEND)
if(HSTI_IMAGE_DEFINES)
  hsti_firmware_driver(hsti_fw_image REAL_BACKEND DEFINES ${HSTI_IMAGE_DEFINES})
  set(_image_driver hsti_fw_image)
else()
  set(_image_driver hsti_fw)
endif()
hsti_efi_image(hsti DRIVER ${_image_driver})

# The kit of the shared services for other drivers (`cmake --install`).
include(${CMAKE_SOURCE_DIR}/kit/kit.cmake)

include(${CMAKE_SOURCE_DIR}/tools/uefi/uefi.cmake)
include(${CMAKE_SOURCE_DIR}/e2e/images.cmake)
include(${CMAKE_SOURCE_DIR}/e2e/selftest.cmake)
enable_testing()
include(${CMAKE_SOURCE_DIR}/tests/image/firmware.cmake)
include(${CMAKE_SOURCE_DIR}/tests/shipped/firmware.cmake)
include(${CMAKE_SOURCE_DIR}/tests/kit/firmware.cmake)
