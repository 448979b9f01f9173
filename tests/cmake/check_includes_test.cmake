# The include check of the libraries (cmake/check_includes.cmake) on small
# trees made here: it must pass what a library may include and fail, naming
# file and line, what it may not.
#
#   cmake -DSCRIPT=cmake/check_includes.cmake -DWORK=scratch-dir -P check_includes_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# check(NAME FOLDER ALLOWED EXPECT [FILE TEXT]...): writes the files into a
# fresh tree, runs the check of FOLDER and compares its outcome with EXPECT
# ("pass", or a text the failure must show).
function(check name folder allowed expect)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/low ${root}/high ${root}/net)
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    file(WRITE ${root}/${path} "${text}\n")
  endwhile()
  set(stamp ${root}/ok.stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DFOLDER=${folder} -DALLOWED=${allowed} -DSTAMP=${stamp}
    -P ${SCRIPT} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "pass")
    if(NOT result EQUAL 0 OR NOT EXISTS ${stamp})
      message(SEND_ERROR "${name}: expected to pass, got ${result}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${expect}" at)
    if(result EQUAL 0 OR EXISTS ${stamp} OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected to fail showing \"${expect}\", got ${result}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

check(declared high "low" pass
  high/b.cpp "#include \"low/a.h\"\n#include \"high/b.h\"\n#include \"b.h\"" low/a.h "#pragma once")
check(wrongWay low "" "low/c.cpp: #include \"high/b.h\""
  low/c.cpp "#include \"low/a.h\"\n#include \"high/b.h\"" high/b.h "#pragma once")
check(undeclared high "net" "high/b.cpp: #  include \"low/a.h\""
  high/b.cpp "#include \"net/x.h\"\n  #  include \"low/a.h\"")
check(headerToo high "" "high/b.h: #include \"low/a.h\"" high/b.h "#include \"low/a.h\"")
# System headers come in angle brackets, even where a folder of ours has the
# name; quoted paths into folders that are not libraries (tests' own) pass.
check(notOurs low "" pass low/c.cpp "#include <net/if.h>\n#include <QCoro/QCoroTask>\n#include \"support/wait_for.h\"")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
