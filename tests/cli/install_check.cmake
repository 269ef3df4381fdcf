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

# The man page (made from the help) and the bash completion, which completes
# the options from the installed host's help.
set(man "${SCRATCH}/prefix/share/man/man1/kep-host.1")
if(NOT EXISTS "${man}")
  message(FATAL_ERROR "no man page installed at ${man}")
endif()
file(READ "${man}" man_text)
foreach(expected "kep-host run" "kep-host batch" "--sigma" "--summary")
  string(FIND "${man_text}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the man page lacks ${expected}")
  endif()
endforeach()
set(completion "${SCRATCH}/prefix/share/bash-completion/completions/kep-host")
if(NOT EXISTS "${completion}")
  message(FATAL_ERROR "no bash completion installed at ${completion}")
endif()
if(EXISTS /usr/share/bash-completion/bash_completion)
  execute_process(COMMAND bash -c [=[
source /usr/share/bash-completion/bash_completion && source "$1" || exit 1
COMP_WORDS=("$2" batch --su); COMP_CWORD=2; COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
_kep_host; echo "${COMPREPLY[*]}"]=] completion "${completion}" "${host}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "--summary\n")
    message(FATAL_ERROR "bash completion of 'kep-host batch --su': status ${status}: '${out}' ${err}")
  endif()
endif()
file(REMOVE_RECURSE "${SCRATCH}")
