# The driver's folders as layers: each folder is a library of its own in
# every copy of the driver, and declares the folders it uses. Included by the
# top CMakeLists.txt (and by the fixture of tests/layers), before any copy is
# made.
#
# How a use that is not declared fails:
# - Declarations come lowest first, and a folder may name only folders
#   declared before it, so the declared uses cannot form a cycle; a use of a
#   later folder stops the configuration.
# - Each folder has an include root of its own, <HSTI_LAYER_ROOT>/<folder>,
#   that holds nothing but a link named <folder> to the folder. A folder's
#   library is compiled with its own root and the roots of the folders it
#   uses, not with the source root, so #include "x/..." of any other folder
#   x is not found: the compile fails, in every copy and every image.
# - An include that would step around the roots ("../x/y.h", an absolute
#   path, a macro, any header but <stdint.h>, <stddef.h> and <stdarg.h>) is
#   refused before the first driver object is compiled
#   (cmake/check_includes.cmake, run whenever a driver file changes).
# - hsti_layer_headers() compiles every header of a folder on its own with
#   that folder's roots, so a header that no file of its own folder includes
#   is held to the same list.

if(NOT DEFINED HSTI_LAYER_SOURCE_DIR)
  set(HSTI_LAYER_SOURCE_DIR ${CMAKE_SOURCE_DIR})
endif()
set(HSTI_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
set(HSTI_LAYER_CHECKER ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)
# The declared driver and host folders, lowest first.
set(HSTI_DRIVER_DIRS "")
set(HSTI_HOST_DIRS "")

# Declares `folder` for the macro `kind` (hsti_layer or hsti_host_layer):
# its uses must be folders declared before it (`allowed` names the lists they
# may come from); makes its include root and keeps its uses.
macro(_hsti_layer_declare kind allowed folder)
  cmake_parse_arguments(_layer "" "" "USES" ${ARGN})
  if(_layer_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${kind}(${folder}): unexpected ${_layer_UNPARSED_ARGUMENTS}")
  endif()
  set(_layer_allowed "")
  foreach(_list ${allowed})
    list(APPEND _layer_allowed ${${_list}})
  endforeach()
  foreach(_used ${_layer_USES})
    if(NOT _used IN_LIST _layer_allowed)
      message(FATAL_ERROR "Layer ${folder} uses ${_used}, which is not declared before it: "
                          "a folder may use only folders below it (declared earlier), so uses never form a cycle")
    endif()
  endforeach()
  if(NOT IS_DIRECTORY ${HSTI_LAYER_SOURCE_DIR}/${folder})
    message(FATAL_ERROR "Layer ${folder}: no folder ${HSTI_LAYER_SOURCE_DIR}/${folder}")
  endif()
  file(MAKE_DIRECTORY ${HSTI_LAYER_ROOT}/${folder})
  file(CREATE_LINK ${HSTI_LAYER_SOURCE_DIR}/${folder} ${HSTI_LAYER_ROOT}/${folder}/${folder} SYMBOLIC)
  set(HSTI_LAYER_USES_${folder} ${_layer_USES})
endmacro()

# hsti_layer(folder [USES folder...]): declares a driver folder and the
# driver folders its code may include and call.
macro(hsti_layer folder)
  _hsti_layer_declare(hsti_layer HSTI_DRIVER_DIRS ${folder} ${ARGN})
  list(APPEND HSTI_DRIVER_DIRS ${folder})
endmacro()

# hsti_layer_checks(): after the declarations, the include-form check that
# every driver library waits for.
function(hsti_layer_checks)
  set(files "")
  foreach(folder ${HSTI_DRIVER_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.h
         ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.cpp ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.def)
    list(APPEND files ${found})
  endforeach()
  set(stamp ${HSTI_LAYER_ROOT}/includes.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${HSTI_LAYER_SOURCE_DIR} "-DFOLDERS=${HSTI_DRIVER_DIRS}"
            -DSTAMP=${stamp} -P ${HSTI_LAYER_CHECKER}
    DEPENDS ${files} ${HSTI_LAYER_CHECKER}
    COMMENT "Checking the include lines of the driver folders"
    VERBATIM)
  add_custom_target(hsti_layer_includes DEPENDS ${stamp})
endfunction()

# The .cpp files of a folder; hw/processor_real.cpp only with the real
# backend.
function(hsti_layer_sources out folder real)
  file(GLOB sources CONFIGURE_DEPENDS ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT real)
    list(FILTER sources EXCLUDE REGEX "/processor_real\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# hsti_driver_copy(name FLAGS ... [DEFINES ...] [REAL_BACKEND] [PIC]): one
# copy of the driver, built with FLAGS and the build-time settings DEFINES.
# Makes <name>_<folder> for every folder, each with its own include root and
# those of its declared uses, and <name>, an interface library that brings
# the objects of every folder and the DEFINES to what links it. Without
# REAL_BACKEND, the program that links the copy supplies the processor seam
# (the emulated machine).
function(hsti_driver_copy name)
  cmake_parse_arguments(ARG "REAL_BACKEND;PIC" "" "FLAGS;DEFINES" ${ARGN})
  add_library(${name} INTERFACE)
  target_compile_definitions(${name} INTERFACE ${ARG_DEFINES})
  foreach(folder ${HSTI_DRIVER_DIRS})
    set(lib ${name}_${folder})
    hsti_layer_sources(sources ${folder} "${ARG_REAL_BACKEND}")
    if(NOT sources)
      add_library(${lib} INTERFACE)
      target_include_directories(${lib} INTERFACE ${HSTI_LAYER_ROOT}/${folder})
      continue()
    endif()
    add_library(${lib} OBJECT ${sources})
    target_include_directories(${lib} PUBLIC ${HSTI_LAYER_ROOT}/${folder})
    foreach(used ${HSTI_LAYER_USES_${folder}})
      target_link_libraries(${lib} PRIVATE ${name}_${used})
    endforeach()
    target_compile_options(${lib} PRIVATE ${ARG_FLAGS} ${HSTI_LAYER_WARNING_FLAGS})
    target_compile_definitions(${lib} PRIVATE ${ARG_DEFINES})
    if(ARG_PIC)
      set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    if(TARGET hsti_layer_includes)
      add_dependencies(${lib} hsti_layer_includes)
    endif()
    target_sources(${name} INTERFACE $<TARGET_OBJECTS:${lib}>)
  endforeach()
endfunction()

# The objects of a copy's folders (all of them, or those listed), for link
# lines written by hand.
function(hsti_driver_objects out copy)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders ${HSTI_DRIVER_DIRS})
  endif()
  set(objects "")
  foreach(folder ${folders})
    get_target_property(type ${copy}_${folder} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      list(APPEND objects $<TARGET_OBJECTS:${copy}_${folder}>)
    endif()
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# hsti_layer_headers(FLAGS ...): every header of every folder compiled on
# its own, with its folder's roots only (hsti_headers_<folder>, built by
# default, linked into nothing).
function(hsti_layer_headers)
  cmake_parse_arguments(ARG "" "" "FLAGS" ${ARGN})
  foreach(folder ${HSTI_DRIVER_DIRS})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${HSTI_LAYER_SOURCE_DIR} ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.h)
    if(NOT headers)
      continue()
    endif()
    set(units "")
    foreach(header ${headers})
      string(MAKE_C_IDENTIFIER ${header} id)
      set(unit ${HSTI_LAYER_ROOT}/headers/${id}.cpp)
      set(text "#include \"${header}\"\n")
      if(EXISTS ${unit})
        file(READ ${unit} old)
      else()
        set(old "")
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${unit} ${text})
      endif()
      list(APPEND units ${unit})
    endforeach()
    set(lib hsti_headers_${folder})
    add_library(${lib} OBJECT ${units})
    target_include_directories(${lib} PRIVATE ${HSTI_LAYER_ROOT}/${folder})
    foreach(used ${HSTI_LAYER_USES_${folder}})
      target_include_directories(${lib} PRIVATE ${HSTI_LAYER_ROOT}/${used})
    endforeach()
    target_compile_options(${lib} PRIVATE ${ARG_FLAGS} ${HSTI_LAYER_WARNING_FLAGS})
    if(TARGET hsti_layer_includes)
      add_dependencies(${lib} hsti_layer_includes)
    endif()
  endforeach()
endfunction()

# The host folders as layers, the twin of the driver's: hsti_host_layer()
# declares a host folder after the driver's, lowest first, with the driver
# and host folders its code may include. The same rules hold:
# - a folder may name only folders declared before it (no cycle);
# - the libraries of a host folder are compiled with its own include root
#   and those of its declared uses (hsti_host_layer_target), not with the
#   source root, so an include of any other folder is not found;
# - every include line of every host folder, programs included, is checked
#   against the declarations before the first host object is compiled
#   (cmake/check_host_includes.cmake): "x/..." must name the folder itself
#   or a declared use, and nothing may step around the roots ("../", an
#   absolute path, a macro).
set(HSTI_HOST_CHECKER ${CMAKE_CURRENT_LIST_DIR}/check_host_includes.cmake)

# hsti_host_layer(folder [USES folder...]): declares a host folder and the
# driver and host folders its code may include and call.
macro(hsti_host_layer folder)
  _hsti_layer_declare(hsti_host_layer "HSTI_DRIVER_DIRS;HSTI_HOST_DIRS" ${folder} ${ARGN})
  list(APPEND HSTI_HOST_DIRS ${folder})
endmacro()

# "folder=use,use;..." for every declared folder, driver and host.
function(hsti_layer_declarations out)
  set(declared "")
  foreach(folder ${HSTI_DRIVER_DIRS} ${HSTI_HOST_DIRS})
    string(REPLACE ";" "," uses "${HSTI_LAYER_USES_${folder}}")
    list(APPEND declared "${folder}=${uses}")
  endforeach()
  set(${out} "${declared}" PARENT_SCOPE)
endfunction()

# hsti_host_layer_checks(): after the declarations, the include-line check
# of every host folder (hsti_host_layer_includes).
function(hsti_host_layer_checks)
  set(files "")
  foreach(folder ${HSTI_HOST_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.h
         ${HSTI_LAYER_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  hsti_layer_declarations(declared)
  set(stamp ${HSTI_LAYER_ROOT}/host_includes.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${HSTI_LAYER_SOURCE_DIR} "-DFOLDERS=${HSTI_HOST_DIRS}"
            "-DDECLARED=${declared}" -DSTAMP=${stamp} -P ${HSTI_HOST_CHECKER}
    DEPENDS ${files} ${HSTI_HOST_CHECKER}
    COMMENT "Checking the include lines of the host folders"
    VERBATIM)
  add_custom_target(hsti_host_layer_includes DEPENDS ${stamp})
endfunction()

# hsti_host_layer_target(target folder): `target` holds code of the host
# folder `folder` and is compiled with that folder's include root and those
# of its declared uses only.
function(hsti_host_layer_target target folder)
  if(NOT folder IN_LIST HSTI_HOST_DIRS)
    message(FATAL_ERROR "hsti_host_layer_target(${target}): ${folder} is no declared host folder")
  endif()
  target_include_directories(${target} PRIVATE ${HSTI_LAYER_ROOT}/${folder})
  foreach(used ${HSTI_LAYER_USES_${folder}})
    target_include_directories(${target} PRIVATE ${HSTI_LAYER_ROOT}/${used})
  endforeach()
  if(TARGET hsti_host_layer_includes)
    add_dependencies(${target} hsti_host_layer_includes)
  endif()
endfunction()
