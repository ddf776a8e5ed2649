# The kit of the shared services for the platform's other drivers: per
# service a static library and a C header, the build-time settings each
# library reads, a CMake package and the kit's version. Included by the top
# CMakeLists.txt (host: the kit a host driver links, for the host tests) and
# by cmake/firmware.cmake (firmware: the kit `cmake --install` writes).
#
# The libraries, and the folder whose code each holds. What each needs comes
# from the folder's hsti_layer declaration (CMakeLists.txt), kept to the
# kit's libraries: start is entry/'s start-up without the table builder.
set(HSTI_KIT_DIR ${CMAKE_BINARY_DIR}/kit)
set(HSTI_KIT_INCLUDE ${HSTI_KIT_DIR}/include)
set(HSTI_KIT_LIBRARIES base hw format heap debug fabric s3save start)
# Libraries whose code prints, so that their print flavour is compiled again.
set(HSTI_KIT_PRINTING debug fabric s3save)
# The print flavour's settings: debug print on, the serial sink on the
# second UART (the FIFO sink always writes the first).
set(HSTI_KIT_PRINT_DEFINES HSTI_PCD_DEBUG_PRINT_ENABLE=1 HSTI_PCD_DEBUG_SERIAL_BASE=0x2F8
  CACHE STRING "Build-time settings of the kit's print flavour")

function(hsti_kit_folder out lib)
  if(lib STREQUAL "start")
    set(${out} entry PARENT_SCOPE)
  else()
    set(${out} ${lib} PARENT_SCOPE)
  endif()
endfunction()

# The kit libraries `lib` needs, from its folder's declared uses.
function(hsti_kit_needs out lib)
  hsti_kit_folder(folder ${lib})
  set(needs "")
  foreach(used ${HSTI_LAYER_USES_${folder}})
    if(used IN_LIST HSTI_KIT_LIBRARIES)
      list(APPEND needs ${used})
    endif()
  endforeach()
  set(${out} ${needs} PARENT_SCOPE)
endfunction()

# The headers, as a driver sees them: the kit's own and the one table of
# port codes.
file(GLOB HSTI_KIT_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/include/hsti_kit/*.h)
set(_staged "")
foreach(header ${HSTI_KIT_HEADERS} ${CMAKE_SOURCE_DIR}/hw/port_codes.def)
  get_filename_component(file ${header} NAME)
  configure_file(${header} ${HSTI_KIT_INCLUDE}/hsti_kit/${file} COPYONLY)
  list(APPEND _staged ${HSTI_KIT_INCLUDE}/hsti_kit/${file})
endforeach()
set(HSTI_KIT_STAGED_HEADERS ${_staged} ${HSTI_KIT_INCLUDE}/hsti_kit/version.h)

# The version header and one version source per library, rewritten only
# when the version changed.
set(_kit_all ${HSTI_KIT_LIBRARIES})
if(HSTI_FIRMWARE)
  list(APPEND _kit_all hw_real emu)
endif()
set(_version_sources "")
foreach(lib ${_kit_all})
  list(APPEND _version_sources ${HSTI_KIT_DIR}/src/kit_version_${lib}.cpp)
endforeach()
add_custom_target(hsti_kit_version
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kit/kit_version.py ${HSTI_KIT_INCLUDE} ${HSTI_KIT_DIR}/src
          ${_kit_all}
  BYPRODUCTS ${HSTI_KIT_INCLUDE}/hsti_kit/version.h ${_version_sources}
  VERBATIM)

# hsti_kit_library(target lib FLAVOUR dir OBJECTS ... [FLAGS ...]): the
# static library libhsti_kit_<lib>.a in kit/lib/<dir>, from OBJECTS and the
# library's version symbol.
function(hsti_kit_library target lib)
  cmake_parse_arguments(ARG "" "FLAVOUR" "OBJECTS;FLAGS" ${ARGN})
  add_library(${target} STATIC ${ARG_OBJECTS} ${HSTI_KIT_DIR}/src/kit_version_${lib}.cpp)
  add_dependencies(${target} hsti_kit_version)
  target_compile_options(${target} PRIVATE ${ARG_FLAGS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME hsti_kit_${lib}
    ARCHIVE_OUTPUT_DIRECTORY ${HSTI_KIT_DIR}/lib/${ARG_FLAVOUR})
  if(NOT HSTI_FIRMWARE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

if(NOT HSTI_FIRMWARE)
  # The host kit: the libraries of the host copy with debug print on
  # (hsti_driver_print), for drivers loaded as images on the emulated
  # platform. The seam is the program's machine.
  foreach(lib ${HSTI_KIT_LIBRARIES})
    hsti_kit_folder(folder ${lib})
    set(objects $<TARGET_OBJECTS:hsti_driver_print_${folder}>)
    if(lib STREQUAL "start")
      set(objects "$<FILTER:${objects},INCLUDE,/constructors\\.cpp\\.o$>")
    endif()
    hsti_kit_library(hsti_kit_host_${lib} ${lib} FLAVOUR host OBJECTS ${objects} FLAGS ${HSTI_WARNING_FLAGS})
  endforeach()
  foreach(lib ${HSTI_KIT_LIBRARIES})
    hsti_kit_needs(needs ${lib})
    foreach(need ${needs})
      target_link_libraries(hsti_kit_host_${lib} INTERFACE hsti_kit_host_${need})
    endforeach()
  endforeach()
  # The platform driver of platform_driver/, built against the host kit
  # alone (its headers and libraries, no include root of the tree) and
  # loaded as an image beside the driver's own (emu/image.h). Its C is held
  # to C11 without extensions, as a caller in plain C sees the headers.
  enable_language(C)
  add_library(hsti_image_platform_driver SHARED ${CMAKE_SOURCE_DIR}/platform_driver/platform_driver.c)
  target_include_directories(hsti_image_platform_driver PRIVATE ${HSTI_KIT_INCLUDE})
  target_compile_options(hsti_image_platform_driver PRIVATE -std=c11 -pedantic ${HSTI_WARNING_FLAGS})
  target_link_libraries(hsti_image_platform_driver PRIVATE hsti_kit_host_start hsti_kit_host_fabric
    hsti_kit_host_heap hsti_kit_host_s3save hsti_kit_host_debug hsti_kit_host_hw)
  target_link_options(hsti_image_platform_driver PRIVATE -Wl,-Bsymbolic)
  add_dependencies(hsti_image_platform_driver hsti_kit_version)
  set_target_properties(hsti_image_platform_driver PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
  return()
endif()

# The firmware kit: the image's flags without -flto, so that the objects
# are native COFF any linker takes.
set(HSTI_KIT_FLAGS ${HSTI_FIRMWARE_FLAGS})
list(REMOVE_ITEM HSTI_KIT_FLAGS -flto)
# What a driver's own C sources are compiled with.
set(HSTI_KIT_CALLER_FLAGS --target=x86_64-unknown-windows -Oz -ffreestanding -mno-red-zone -mgeneral-regs-only
  -mno-stack-arg-probe -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections)

function(hsti_kit_objects name lib)
  cmake_parse_arguments(ARG "" "" "DEFINES" ${ARGN})
  hsti_kit_folder(folder ${lib})
  if(lib STREQUAL "start")
    set(sources ${CMAKE_SOURCE_DIR}/entry/constructors.cpp)
  else()
    hsti_layer_sources(sources ${folder} TRUE)
    list(FILTER sources EXCLUDE REGEX "/processor_real\\.cpp$")
  endif()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${HSTI_LAYER_ROOT}/${folder})
  foreach(used ${HSTI_LAYER_USES_${folder}})
    target_include_directories(${name} PRIVATE ${HSTI_LAYER_ROOT}/${used})
  endforeach()
  target_compile_options(${name} PRIVATE ${HSTI_KIT_FLAGS})
  target_compile_definitions(${name} PRIVATE HSTI_FREESTANDING_IMAGE=1 ${ARG_DEFINES})
  add_dependencies(${name} hsti_layer_includes)
endfunction()

set(_kit_targets "")
set(_kit_print_targets "")
foreach(lib ${HSTI_KIT_LIBRARIES})
  hsti_kit_objects(hsti_kit_obj_${lib} ${lib} DEFINES ${HSTI_IMAGE_DEFINES})
  hsti_kit_library(hsti_kit_${lib} ${lib} FLAVOUR default OBJECTS $<TARGET_OBJECTS:hsti_kit_obj_${lib}>
    FLAGS ${HSTI_KIT_FLAGS})
  list(APPEND _kit_targets hsti_kit_${lib})
  if(lib IN_LIST HSTI_KIT_PRINTING)
    hsti_kit_objects(hsti_kit_print_obj_${lib} ${lib} DEFINES ${HSTI_IMAGE_DEFINES} ${HSTI_KIT_PRINT_DEFINES})
    hsti_kit_library(hsti_kit_print_${lib} ${lib} FLAVOUR print
      OBJECTS $<TARGET_OBJECTS:hsti_kit_print_obj_${lib}> FLAGS ${HSTI_KIT_FLAGS})
    list(APPEND _kit_print_targets hsti_kit_print_${lib})
  else()
    list(APPEND _kit_print_targets hsti_kit_${lib})
  endif()
endforeach()

# The two processor seams: the processor's instructions, and the emulated
# platform for drivers that run on it inside real firmware.
add_library(hsti_kit_obj_hw_real OBJECT ${CMAKE_SOURCE_DIR}/hw/processor_real.cpp)
target_include_directories(hsti_kit_obj_hw_real PRIVATE ${HSTI_LAYER_ROOT}/hw ${HSTI_LAYER_ROOT}/base)
target_compile_options(hsti_kit_obj_hw_real PRIVATE ${HSTI_KIT_FLAGS})
target_compile_definitions(hsti_kit_obj_hw_real PRIVATE HSTI_FREESTANDING_IMAGE=1)
add_dependencies(hsti_kit_obj_hw_real hsti_layer_includes)
hsti_kit_library(hsti_kit_hw_real hw_real FLAVOUR default OBJECTS $<TARGET_OBJECTS:hsti_kit_obj_hw_real>
  FLAGS ${HSTI_KIT_FLAGS})
add_library(hsti_kit_obj_emu OBJECT ${HSTI_MACHINE_SOURCES} ${CMAKE_SOURCE_DIR}/e2e/emu_platform.cpp)
target_include_directories(hsti_kit_obj_emu PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(hsti_kit_obj_emu PRIVATE ${HSTI_KIT_FLAGS})
target_compile_definitions(hsti_kit_obj_emu PRIVATE HSTI_FREESTANDING_IMAGE=1)
hsti_kit_library(hsti_kit_emu emu FLAVOUR default OBJECTS $<TARGET_OBJECTS:hsti_kit_obj_emu> FLAGS ${HSTI_KIT_FLAGS})
list(APPEND _kit_targets hsti_kit_hw_real hsti_kit_emu)
list(APPEND _kit_print_targets hsti_kit_hw_real hsti_kit_emu)

# The settings each library reads, with the defaults of the settings
# headers and the values of each flavour.
set(_settings_debug PcdDebugPrintEnable PcdDebugSinkEnable PcdDebugPrintFilter PcdPortSinkIoPort PcdDebugSerialBase)
set(_settings_fabric PcdQelAllocateMmioBelow4GOnSocketN PcdDebugPrintEnable)
set(_settings_s3save PcdDebugPrintEnable)
set(_macro_PcdDebugPrintEnable HSTI_PCD_DEBUG_PRINT_ENABLE)
set(_macro_PcdDebugSinkEnable HSTI_PCD_DEBUG_SINK_ENABLE)
set(_macro_PcdDebugPrintFilter HSTI_PCD_DEBUG_PRINT_FILTER)
set(_macro_PcdPortSinkIoPort HSTI_PCD_PORT_SINK_IO_PORT)
set(_macro_PcdDebugSerialBase HSTI_PCD_DEBUG_SERIAL_BASE)
set(_macro_PcdQelAllocateMmioBelow4GOnSocketN HSTI_PCD_ALLOCATE_MMIO_BELOW_4G_ON_SOCKET_N)
file(READ ${CMAKE_SOURCE_DIR}/debug/debug_config.h _config)
file(READ ${CMAKE_SOURCE_DIR}/fabric/fabric_config.h _fabric_config)
string(APPEND _config "${_fabric_config}")
function(hsti_kit_setting_value out macro defines default)
  set(value ${default})
  foreach(define ${defines})
    if(define MATCHES "^${macro}=(.*)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()
set(_settings "# Each library of this kit: the kit libraries it needs (hw needs one seam:\n")
string(APPEND _settings "# hw_real or emu), then each build-time setting it reads: its default, its value\n")
string(APPEND _settings "# in the default flavour (lib/hsti_kit/default) and in the print flavour.\n")
foreach(lib ${HSTI_KIT_LIBRARIES} hw_real emu)
  hsti_kit_needs(needs ${lib})
  string(REPLACE ";" " " needs "${needs}")
  if(NOT needs)
    set(needs "nothing")
  endif()
  string(APPEND _settings "${lib}: needs ${needs}\n")
  foreach(setting ${_settings_${lib}})
    set(macro ${_macro_${setting}})
    if(NOT _config MATCHES "#define ${macro} ([^\n]+)")
      message(FATAL_ERROR "kit: no default for ${setting} (${macro}) in the settings headers")
    endif()
    set(default ${CMAKE_MATCH_1})
    hsti_kit_setting_value(plain ${macro} "${HSTI_IMAGE_DEFINES}" ${default})
    hsti_kit_setting_value(print ${macro} "${HSTI_IMAGE_DEFINES};${HSTI_KIT_PRINT_DEFINES}" ${default})
    string(APPEND _settings "  ${setting} default ${default}, default flavour ${plain}, print flavour ${print}\n")
  endforeach()
endforeach()
file(WRITE ${HSTI_KIT_DIR}/libraries.txt "${_settings}")

# The package file, with each library's needs.
set(HSTI_KIT_NEEDS "")
foreach(lib ${HSTI_KIT_LIBRARIES} hw_real emu)
  hsti_kit_needs(needs ${lib})
  string(REPLACE ";" " " needs "${needs}")
  string(APPEND HSTI_KIT_NEEDS "set(HSTI_KIT_NEEDS_${lib} ${needs})\n")
endforeach()
string(REPLACE ";" " " HSTI_KIT_ALL "${HSTI_KIT_LIBRARIES};hw_real;emu")
string(REPLACE ";" " " HSTI_KIT_CALLER_FLAGS_TEXT "${HSTI_KIT_CALLER_FLAGS}")
configure_file(${CMAKE_SOURCE_DIR}/kit/HstiKitConfig.cmake.in ${HSTI_KIT_DIR}/cmake/HstiKitConfig.cmake @ONLY)

add_custom_target(hsti_kit ALL DEPENDS ${_kit_targets} ${_kit_print_targets})
install(FILES ${HSTI_KIT_STAGED_HEADERS} DESTINATION include/hsti_kit)
install(TARGETS ${_kit_targets} ARCHIVE DESTINATION lib/hsti_kit/default)
install(TARGETS ${_kit_print_targets} ARCHIVE DESTINATION lib/hsti_kit/print)
install(FILES ${HSTI_KIT_DIR}/cmake/HstiKitConfig.cmake ${CMAKE_SOURCE_DIR}/kit/efi-toolchain.cmake
  DESTINATION lib/cmake/HstiKit)
install(FILES ${HSTI_KIT_DIR}/libraries.txt DESTINATION share/hsti_kit)
