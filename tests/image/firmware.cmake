# Checks of the production image: its PE32+ properties, and that nothing in
# its objects needs a runtime the firmware lacks. The checker's own tests run
# it on small probe images and objects that must fail.
set(_checker ${CMAKE_SOURCE_DIR}/tools/pe_check.py)
set(_probe_dir ${CMAKE_BINARY_DIR}/tests/image)

# Every boot-service driver image (the production image hsti.efi, and those
# of e2e/images.cmake) gets the same checks: image.<name>.
get_property(_images GLOBAL PROPERTY HSTI_DRIVER_IMAGES)
foreach(_image ${_images})
  string(REPLACE "|" ";" _fields "${_image}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _efi)
  list(GET _fields 2 _entry)
  string(REGEX REPLACE "\\.efi$" ".map" _map "${_efi}")
  get_property(_objects GLOBAL PROPERTY HSTI_IMAGE_OBJECTS_${_name})
  # Most objects are link-time optimised: the native object the link made
  # of them is checked in their place.
  add_test(NAME image.${_name}
    COMMAND ${HSTI_PYTHON} ${_checker} check ${_efi} --entry ${_entry} --map ${_map}
            --objects ${_objects} --lto-object ${_efi}.lto.obj
    COMMAND_EXPAND_LISTS)
endforeach()

# Probe images, linked like the production image. probe_fixed is probe_reloc
# linked without base relocations.
set(_here ${CMAKE_CURRENT_LIST_DIR})
hsti_efi_image(probe_reloc SOURCES ${_here}/probe_reloc.cpp DIR ${_probe_dir})
hsti_efi_image(probe_fixed SOURCES ${_here}/probe_reloc.cpp DIR ${_probe_dir} LINK_OPTIONS /fixed)
hsti_efi_image(probe_dead_table SOURCES ${_here}/probe_dead_table.cpp DIR ${_probe_dir})

# Compiled without the driver's restrictions, on purpose.
add_library(probe_runtime_objs OBJECT ${_here}/probe_runtime.cpp)
target_compile_options(probe_runtime_objs PRIVATE --target=${HSTI_EFI_TARGET} -O1 -ffreestanding
  -fno-exceptions -fno-rtti -w)

add_test(NAME image.checker
  COMMAND ${HSTI_PYTHON} ${_here}/test_pe_check.py
          checker=${_checker}
          reloc=${_probe_dir}/probe_reloc.efi
          reloc_map=${_probe_dir}/probe_reloc.map
          reloc_objs=$<JOIN:$<TARGET_OBJECTS:probe_reloc_objs>,$<COMMA>>
          reloc_lto=${_probe_dir}/probe_reloc.efi.lto.obj
          fixed=${_probe_dir}/probe_fixed.efi
          fixed_lto=${_probe_dir}/probe_fixed.efi.lto.obj
          dead=${_probe_dir}/probe_dead_table.efi
          dead_objs=$<JOIN:$<TARGET_OBJECTS:probe_dead_table_objs>,$<COMMA>>
          dead_lto=${_probe_dir}/probe_dead_table.efi.lto.obj
          runtime_objs=$<JOIN:$<TARGET_OBJECTS:probe_runtime_objs>,$<COMMA>>)

# The production image is built with print off: no sink's printing code and
# no text engine may be left in it. The print-enabled emulation image is the
# counter-check that the names looked for exist.
add_test(NAME image.print_off
  COMMAND ${HSTI_PYTHON} ${_here}/print_off.py off=${CMAKE_BINARY_DIR}/hsti.map
          on=${CMAKE_BINARY_DIR}/hsti_emu_print.map)
