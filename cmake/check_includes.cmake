# Fails when a source of ROOT/FOLDER includes a header of another folder of
# ROOT that is not in ALLOWED (comma-separated folder names); on success
# touches STAMP. Every library sees the whole source tree, so without this a
# header of a library it does not link would compile and only fail, if at
# all, at some later link.
#
#   cmake -DROOT=src -DFOLDER=sync -DALLOWED=platform,model -DSTAMP=out -P check_includes.cmake
#
# Only quoted includes count: system headers come in angle brackets, and some
# of them share a folder name with ours (<net/if.h>).
cmake_minimum_required(VERSION 3.25)

foreach(variable ROOT FOLDER STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_includes: ${variable} not given")
  endif()
endforeach()
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ", " shown_allowed "${ALLOWED}")

file(GLOB files ${ROOT}/${FOLDER}/*.cpp ${ROOT}/${FOLDER}/*.h)
list(SORT files)
set(wrong)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
  foreach(line ${lines})
    string(REGEX MATCH "\"([A-Za-z0-9_]+)/" _ "${line}")
    set(folder ${CMAKE_MATCH_1})
    if(folder STREQUAL FOLDER OR folder IN_LIST allowed OR NOT IS_DIRECTORY ${ROOT}/${folder})
      continue()
    endif()
    file(RELATIVE_PATH shown ${ROOT} ${file})
    string(STRIP "${line}" line)
    list(APPEND wrong "  ${shown}: ${line}")
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n" listed)
  if(ALLOWED)
    set(named "names only ${shown_allowed}")
  else()
    set(named "names no library of ours")
  endif()
  message(FATAL_ERROR "The library of ${FOLDER}/ ${named}, but:\n${listed}\n"
    "Move what is shared down to a library both can use, or name the library in src/CMakeLists.txt "
    "if the dependency is meant.")
endif()
file(TOUCH ${STAMP})
