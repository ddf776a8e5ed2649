# Firmware images, linked by lld-link from freestanding objects.
set(HSTI_FIRMWARE_FLAGS --target=x86_64-unknown-windows -Oz ${HSTI_DRIVER_FLAGS}
  -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections)

find_program(HSTI_PYTHON NAMES python3 REQUIRED)

# hsti_efi_image(name SOURCES ... [DEFINES ...] [ENTRY sym] [SUBSYSTEM s]
#                [DIR dir] [LINK_OPTIONS ...]) -> dir/name.efi (default: the build
# root), with its link map dir/name.map and its section sizes in
# dir/name.sections.txt (also printed when it is linked). Every boot-service
# driver image made so far gets the image checks of tests/image/firmware.cmake.
function(hsti_efi_image name)
  cmake_parse_arguments(ARG "" "ENTRY;SUBSYSTEM;DIR" "SOURCES;DEFINES;LINK_OPTIONS" ${ARGN})
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntryPoint)
  endif()
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_BINARY_DIR})
  endif()
  add_library(${name}_objs OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_objs PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name}_objs PRIVATE ${HSTI_FIRMWARE_FLAGS})
  target_compile_definitions(${name}_objs PRIVATE HSTI_FREESTANDING_IMAGE=1 ${ARG_DEFINES})
  set(out ${ARG_DIR}/${name}.efi)
  # /Brepro: the same sources give the same image bytes (no link time stamp).
  add_custom_command(OUTPUT ${out} ${ARG_DIR}/${name}.map ${ARG_DIR}/${name}.sections.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DIR}
    COMMAND ${HSTI_LLD_LINK} /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY}
            /nodefaultlib /dll /opt:ref /Brepro /map:${ARG_DIR}/${name}.map ${ARG_LINK_OPTIONS}
            /out:${out} $<TARGET_OBJECTS:${name}_objs>
    COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/tools/pe_check.py sizes ${out}
            --out ${ARG_DIR}/${name}.sections.txt
    DEPENDS $<TARGET_OBJECTS:${name}_objs> ${CMAKE_SOURCE_DIR}/tools/pe_check.py
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  # Boot-service drivers are checked like the production image (tests/image).
  if(ARG_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set_property(GLOBAL APPEND PROPERTY HSTI_DRIVER_IMAGES "${name}|${out}|${ARG_ENTRY}")
  endif()
endfunction()

# The production image, with the build-time settings of HSTI_IMAGE_DEFINES.
hsti_efi_image(hsti SOURCES ${HSTI_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/hw/processor_real.cpp
  DEFINES ${HSTI_IMAGE_DEFINES})

include(${CMAKE_SOURCE_DIR}/e2e/images.cmake)
include(${CMAKE_SOURCE_DIR}/e2e/selftest.cmake)
enable_testing()
include(${CMAKE_SOURCE_DIR}/tests/image/firmware.cmake)
include(${CMAKE_SOURCE_DIR}/tests/shipped/firmware.cmake)
