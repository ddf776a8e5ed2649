# The EDK II packaging of the production image: its binary DEPEX next to
# hsti.efi (from the INF's [Depex] and the code's GUIDs), and the checks that
# the INF, the FDF lines, the code and the image agree. Included by
# e2e/images.cmake in the firmware build.
set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_depex ${CMAKE_BINARY_DIR}/hsti.depex)
add_custom_command(OUTPUT ${_depex}
  COMMAND ${HSTI_PYTHON} ${_pkg}/packaging.py depex ${_pkg}/HstiDxe.inf ${CMAKE_SOURCE_DIR}/base/uefi.h ${_depex}
  DEPENDS ${_pkg}/packaging.py ${_pkg}/HstiDxe.inf ${CMAKE_SOURCE_DIR}/base/uefi.h
  VERBATIM)
add_custom_target(hsti_depex ALL DEPENDS ${_depex})

enable_testing()
add_test(NAME packaging.agree
  COMMAND ${HSTI_PYTHON} ${_pkg}/packaging.py check ${_pkg}/HstiDxe.inf ${_pkg}/HstiDxe.fdf
          ${CMAKE_SOURCE_DIR}/base/uefi.h ${CMAKE_BINARY_DIR}/hsti.efi ${_depex})
add_test(NAME packaging.checker
  COMMAND ${HSTI_PYTHON} ${_pkg}/test_packaging.py ${_pkg} ${CMAKE_SOURCE_DIR}/base/uefi.h
          ${CMAKE_BINARY_DIR}/hsti.efi ${_depex})
