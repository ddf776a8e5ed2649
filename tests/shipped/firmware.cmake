# The differential check: the host-built hsti-shipped (from the host preset,
# built first) runs the production image just linked through every hsti-run
# scenario and compares it with the host build.
set(HSTI_HOST_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/host CACHE PATH
    "Host build whose hsti-shipped runs the production image")
if("HSTI_PCD_DEBUG_PRINT_ENABLE=1" IN_LIST HSTI_IMAGE_DEFINES)
  # The image with debug print on (the firmware-print preset) is compared
  # with the host's print-enabled driver image: the format engine and the
  # four sinks run in the shipped bytes too.
  add_test(NAME shipped.differential_print
    COMMAND ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi --host print)
  set_tests_properties(shipped.differential_print PROPERTIES TIMEOUT 300)
  add_test(NAME shipped.differential_print_breakpoints
    COMMAND ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi --host print
            --cpuid breakpoints)
  set_tests_properties(shipped.differential_print_breakpoints PROPERTIES TIMEOUT 300)
  # A changed debug message or channel port is reported as a difference.
  add_test(NAME shipped.damaged_print_image
    COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/tests/shipped/damaged_image.py
            ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi --host print)
  return()
endif()
# CPUID is served by CPUID faulting where the processor has it, and always
# also on the hardware-breakpoint path, so both run on every machine.
add_test(NAME shipped.differential
  COMMAND ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi)
set_tests_properties(shipped.differential PROPERTIES TIMEOUT 300)
add_test(NAME shipped.differential_breakpoints
  COMMAND ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi --cpuid breakpoints)
set_tests_properties(shipped.differential_breakpoints PROPERTIES TIMEOUT 300)
# Changed copies of the image: a changed byte of code is reported as a
# difference, a damaged header is refused before anything runs.
add_test(NAME shipped.damaged_image
  COMMAND ${HSTI_PYTHON} ${CMAKE_SOURCE_DIR}/tests/shipped/damaged_image.py
          ${HSTI_HOST_BUILD_DIR}/shipped/hsti-shipped ${CMAKE_BINARY_DIR}/hsti.efi)
