# Makes kep-host.1 with help2man from the program's own help: kep-host --help
# and --version for the head, each command's --help as a section of its own.
# Run as: cmake -DHOST=... -DHELP2MAN=... -DOUT=... -P man_page.cmake
set(include_file "${OUT}.h2m")
file(WRITE "${include_file}" "")
foreach(command run batch vectors info)
  execute_process(COMMAND "${HOST}" ${command} --help
    RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kep-host ${command} --help failed: ${err}")
  endif()
  # Shown as written: no fill, and roff's escape character doubled.
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  file(APPEND "${include_file}" "[kep-host ${command}]\n.nf\n${help}.fi\n\n")
endforeach()
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1
    "--name=segment raster images with the KEP quick-shift plug-in"
    "--include=${include_file}" "--output=${OUT}" "${HOST}"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${err}")
endif()
