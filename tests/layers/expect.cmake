# Configures and builds the layering fixture for one CASE in WORK, and
# checks the outcome: CASE good configures and builds, every other case
# fails at the step and with the words given below.
#
#   cmake -DCASE=c -DFIXTURE=dir -DWORK=dir -DLAYERS_CMAKE=file
#         -DGENERATOR=g -DCXX=compiler -P expect.cmake
set(step_later configure)
set(words_later "Layer low uses high, which is not declared before it")
set(step_upward build)
set(words_upward "low/low\\.cpp.*high/high\\.h")
set(step_dotdot build)
set(words_dotdot "refused:.*low/low\\.cpp: #include \"\\.\\./high/high\\.h\"")
set(step_header build)
set(words_header "low_extra_h\\.cpp.*high/high\\.h")
set(step_host_upward build)
set(words_host_upward "tool/tool\\.cpp: #include \"app/app\\.h\" \\(tool/ does not declare a use of app/\\)")
set(step_host_later configure)
set(words_host_later "Layer tool uses app, which is not declared before it")
set(step_host_undeclared build)
set(words_host_undeclared "app/app\\.cpp: #include \"high/high\\.h\" \\(app/ does not declare a use of high/\\)")

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK} -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DCASE=${CASE} -DLAYERS_CMAKE=${LAYERS_CMAKE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(failed_at "")
if(NOT rc EQUAL 0)
  set(failed_at configure)
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    set(failed_at build)
  endif()
endif()

if(CASE STREQUAL "good")
  if(failed_at)
    message(FATAL_ERROR "the fixture without a violation failed to ${failed_at}:\n${out}")
  endif()
  return()
endif()
if(NOT failed_at)
  message(FATAL_ERROR "case ${CASE}: the violation configured and built:\n${out}")
endif()
if(NOT failed_at STREQUAL step_${CASE})
  message(FATAL_ERROR "case ${CASE}: failed to ${failed_at}, expected to fail to ${step_${CASE}}:\n${out}")
endif()
if(NOT out MATCHES "${words_${CASE}}")
  message(FATAL_ERROR "case ${CASE}: failed without saying '${words_${CASE}}':\n${out}")
endif()
