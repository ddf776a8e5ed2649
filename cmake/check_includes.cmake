# Refuses an include line of driver code that could step around the
# folders' include roots (cmake/layers.cmake): every #include names either
# <stdint.h>, <stddef.h> or <stdarg.h>, or "folder/file" with a plain folder
# and file name. Which folders a file may name is the compiler's to decide.
#
#   cmake -DSOURCE_DIR=dir -DFOLDERS="a;b" [-DSTAMP=file] -P check_includes.cmake
set(allowed "^[ \t]*#[ \t]*include[ \t]*(<(stdint|stddef|stdarg)\\.h>|\"[A-Za-z0-9_]+/[A-Za-z0-9_]+\\.(h|def)\")[ \t]*(//.*)?$")
set(refused "")
foreach(folder ${FOLDERS})
  file(GLOB files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.def)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "${allowed}")
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        string(APPEND refused "  ${name}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "Driver code includes only <stdint.h>, <stddef.h>, <stdarg.h> and \"folder/file.h\", "
                      "so that its folder's include roots decide what it may use (cmake/layers.cmake); "
                      "refused:\n${refused}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
