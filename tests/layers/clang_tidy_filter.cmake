# Compares the folders of .clang-tidy's HeaderFilterRegex, whose header
# checks hold for driver headers, with the declared driver folders: the
# same folders, none missing and none besides.
#
#   cmake -DCLANG_TIDY=file -DFOLDERS="a;b" -P clang_tidy_filter.cmake
file(STRINGS ${CLANG_TIDY} lines REGEX "^HeaderFilterRegex:")
list(LENGTH lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "${CLANG_TIDY}: ${n} HeaderFilterRegex lines, not one")
endif()
if(NOT lines MATCHES "^HeaderFilterRegex: '/\\(([a-z0-9_|]+)\\)/\\[\\^/\\]\\+\\\\\\.h\\$'$")
  message(FATAL_ERROR "${CLANG_TIDY}: the header filter is not '/(folder|...)/[^/]+\\.h$': ${lines}")
endif()
string(REPLACE "|" ";" named "${CMAKE_MATCH_1}")
list(SORT named)
set(declared ${FOLDERS})
list(SORT declared)
if(NOT "${named}" STREQUAL "${declared}")
  message(FATAL_ERROR ".clang-tidy's header filter names '${named}', the driver folders declared in "
                      "CMakeLists.txt are '${declared}'")
endif()
