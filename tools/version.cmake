# The version the tools report with --version (tools/version.py): the header
# hsti_version.h, rewritten at every build only when the version changed, so
# that only the files that print it are compiled again.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(HSTI_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
add_custom_target(hsti_version
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/version.py --header ${HSTI_VERSION_DIR}/hsti_version.h
  BYPRODUCTS ${HSTI_VERSION_DIR}/hsti_version.h
  VERBATIM)

# hsti_use_version(target): `target` includes "hsti_version.h".
function(hsti_use_version target)
  add_dependencies(${target} hsti_version)
  target_include_directories(${target} PRIVATE ${HSTI_VERSION_DIR})
endfunction()
