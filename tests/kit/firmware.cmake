# The kit as the firmware build installs it (kit/kit.cmake): the guide's
# recipe builds the platform driver from it, whose image and objects pass the
# image checks; a kit of mixed versions is refused.
foreach(_case install mismatch)
  add_test(NAME kit.${_case}
    COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/tests/kit/check_kit.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/tests/kit/${_case} ${_case})
endforeach()
