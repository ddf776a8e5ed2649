# The EDK II packaging of the production image: its binary DEPEX next to
# hsti.efi (from the INF's [Depex] and the code's GUIDs), the INF beside
# them, the FFS file and a firmware volume written from that INF (fv.py),
# and the checks that the INF, the FDF lines, the code and the image agree
# and that the writer's output reads back; the packagers' tests (fv.py,
# packaging.py, and e2e/flash.py on OVMF's code image). Included by
# e2e/images.cmake in the firmware build.
set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_depex ${CMAKE_BINARY_DIR}/hsti.depex)
add_custom_command(OUTPUT ${_depex}
  COMMAND ${HSTI_PYTHON} ${_pkg}/packaging.py depex ${_pkg}/HstiDxe.inf ${CMAKE_SOURCE_DIR}/base/uefi.h ${_depex}
  DEPENDS ${_pkg}/packaging.py ${_pkg}/pe_rules.py ${_pkg}/HstiDxe.inf ${CMAKE_SOURCE_DIR}/base/uefi.h
  VERBATIM)
add_custom_target(hsti_depex ALL DEPENDS ${_depex})

# The package as a platform gets it: the INF next to the binaries it lists.
configure_file(${_pkg}/HstiDxe.inf ${CMAKE_BINARY_DIR}/HstiDxe.inf COPYONLY)
set(HSTI_FV_TOOL ${HSTI_PYTHON} ${_pkg}/fv.py)
set(HSTI_FV_TOOL_FILES ${_pkg}/fv.py ${_pkg}/packaging.py ${_pkg}/pe_rules.py ${CMAKE_SOURCE_DIR}/tools/version.py)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/hsti.ffs
  COMMAND ${HSTI_FV_TOOL} ffs ${CMAKE_BINARY_DIR}/HstiDxe.inf ${CMAKE_BINARY_DIR}/hsti.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${CMAKE_BINARY_DIR}/HstiDxe.inf ${CMAKE_BINARY_DIR}/hsti.efi ${_depex}
  VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/hsti.fv
  COMMAND ${HSTI_FV_TOOL} volume ${CMAKE_BINARY_DIR}/hsti.fv --name 3CBA8DD2-2813-414D-BF7B-8B31ACE7392F
          ${CMAKE_BINARY_DIR}/hsti.ffs
  DEPENDS ${HSTI_FV_TOOL_FILES} ${CMAKE_BINARY_DIR}/hsti.ffs
  VERBATIM)
add_custom_target(hsti_volume ALL DEPENDS ${CMAKE_BINARY_DIR}/hsti.ffs ${CMAKE_BINARY_DIR}/hsti.fv)

enable_testing()
add_test(NAME packaging.agree
  COMMAND ${HSTI_PYTHON} ${_pkg}/packaging.py check ${_pkg}/HstiDxe.inf ${_pkg}/HstiDxe.fdf
          ${CMAKE_SOURCE_DIR}/base/uefi.h ${CMAKE_BINARY_DIR}/hsti.efi ${_depex})
add_test(NAME packaging.checker
  COMMAND ${HSTI_PYTHON} ${_pkg}/test_packaging.py ${_pkg} ${CMAKE_SOURCE_DIR}/base/uefi.h
          ${CMAKE_BINARY_DIR}/hsti.efi ${_depex})
add_test(NAME packaging.volume
  COMMAND ${HSTI_PYTHON} ${_pkg}/test_fv.py ${_pkg} ${CMAKE_BINARY_DIR})
add_test(NAME packaging.flash
  COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/e2e/test_flash.py /usr/share/OVMF/OVMF_CODE_4M.fd
          ${CMAKE_BINARY_DIR}/hsti.ffs)
