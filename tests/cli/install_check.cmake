# Installs the build tree into a scratch prefix and checks that the
# installed kep-host finds the installed plug-in and sample by itself.
# Run as: cmake -DBUILD_DIR=... -DSCRATCH=... -P install_check.cmake
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${SCRATCH}/prefix"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(host "${SCRATCH}/prefix/bin/kep-host")
file(MAKE_DIRECTORY "${SCRATCH}/cwd")

execute_process(COMMAND "${host}" info WORKING_DIRECTORY "${SCRATCH}/cwd"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "Plug-in: +${SCRATCH}/prefix/lib[^\n]*/libkep_quickshift.so\n")
  message(FATAL_ERROR "installed info: status ${status}\n${out}${err}")
endif()

execute_process(COMMAND "${host}" run -q --sigma 2 WORKING_DIRECTORY "${SCRATCH}/cwd"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "${SCRATCH}/prefix/share/kep_quickshift/scene.ppm: 320 x 240")
  message(FATAL_ERROR "installed run: status ${status}\n${out}${err}")
endif()
foreach(file plugins/output/segmentacion.txt preview.png labels.tif)
  if(NOT EXISTS "${SCRATCH}/cwd/out/scene/${file}")
    message(FATAL_ERROR "installed run left no out/scene/${file}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
