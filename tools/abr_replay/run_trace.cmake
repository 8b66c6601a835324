# Runs kestrune-abr-replay on TRACE (as its argument, or on standard input with
# -DSTDIN=1) and compares its output with EXPECTED line by line. With
# -DEXPECT_STATUS=N it checks the exit status and that standard error reads
# EXPECT_STDERR instead.
cmake_policy(VERSION 3.25)

if(STDIN)
  execute_process(COMMAND ${TOOL} INPUT_FILE ${TRACE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
else()
  execute_process(COMMAND ${TOOL} ${TRACE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
endif()

if(DEFINED EXPECT_STATUS)
  if(NOT status EQUAL EXPECT_STATUS)
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\n${err}")
  endif()
  string(STRIP "${err}" err)
  if(NOT err STREQUAL EXPECT_STDERR)
    message(FATAL_ERROR "standard error:\n  ${err}\nexpected:\n  ${EXPECT_STDERR}")
  endif()
  return()
endif()

if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n${err}")
endif()
file(READ ${EXPECTED} want)

# Takes the first line off the text in `var` into `line_var`.
macro(take_line var line_var)
  string(FIND "${${var}}" "\n" nl)
  if(nl EQUAL -1)
    set(${line_var} "${${var}}")
    set(${var} "")
  else()
    string(SUBSTRING "${${var}}" 0 ${nl} ${line_var})
    math(EXPR after "${nl} + 1")
    string(SUBSTRING "${${var}}" ${after} -1 ${var})
  endif()
endmacro()

set(n 1)
while(NOT out STREQUAL "" OR NOT want STREQUAL "")
  if(out STREQUAL "")
    take_line(want want_line)
    message(FATAL_ERROR "${TRACE}: the output ends before line ${n}, expected:\n  ${want_line}")
  endif()
  if(want STREQUAL "")
    take_line(out got_line)
    message(FATAL_ERROR "${TRACE}: line ${n} is more than expected:\n  ${got_line}")
  endif()
  take_line(out got_line)
  take_line(want want_line)
  if(NOT got_line STREQUAL want_line)
    message(FATAL_ERROR "${TRACE}: line ${n} differs\n  expected: ${want_line}\n  got:      ${got_line}")
  endif()
  math(EXPR n "${n} + 1")
endwhile()
