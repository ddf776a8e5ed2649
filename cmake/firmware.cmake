# Firmware images, linked by lld-link from freestanding objects.
set(HSTI_FIRMWARE_FLAGS --target=x86_64-unknown-windows -Os ${HSTI_DRIVER_FLAGS}
  -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections)

# hsti_efi_image(name SOURCES ... DEFINES ...) -> ${name}.efi
function(hsti_efi_image name)
  cmake_parse_arguments(ARG "" "ENTRY;SUBSYSTEM" "SOURCES;DEFINES" ${ARGN})
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntryPoint)
  endif()
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  add_library(${name}_objs OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_objs PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name}_objs PRIVATE ${HSTI_FIRMWARE_FLAGS})
  target_compile_definitions(${name}_objs PRIVATE HSTI_FREESTANDING_IMAGE=1 ${ARG_DEFINES})
  set(out ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${out}
    COMMAND ${HSTI_LLD_LINK} /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY}
            /nodefaultlib /dll /opt:ref /map:${CMAKE_BINARY_DIR}/${name}.map
            /out:${out} $<TARGET_OBJECTS:${name}_objs>
    DEPENDS $<TARGET_OBJECTS:${name}_objs>
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

hsti_efi_image(hsti SOURCES ${HSTI_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/base/processor_real.cpp)

if(EXISTS ${CMAKE_SOURCE_DIR}/e2e/images.cmake)
  include(${CMAKE_SOURCE_DIR}/e2e/images.cmake)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/image/firmware.cmake)
  enable_testing()
  include(${CMAKE_SOURCE_DIR}/tests/image/firmware.cmake)
endif()
