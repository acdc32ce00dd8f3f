# Every export of the DLL is described in the function reference: each name of
# the .def files appears, as a whole word, in the first cell of a table row of
# the reference (where every function's entry starts). Runs on the build host:
#
#   cmake -DDEFS=<def;...> -DREFERENCE=<docs/reference.md> -P check_reference.cmake
#
# A name that is missing is reported by itself, with the .def file that lists it.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFS OR NOT REFERENCE)
  message(FATAL_ERROR "usage: cmake -DDEFS=<def;...> -DREFERENCE=<reference.md> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

# The text with the characters that CMake lists treat specially replaced (a
# semicolon by "#", brackets and backslashes by spaces), one list element per
# line.
function(zelk_text_lines file out)
  file(READ ${file} text)
  string(REPLACE ";" "#" text "${text}")
  string(REGEX REPLACE "[][\\\\]" " " text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The first cells of the reference's table rows, joined into one string with a
# space on either side of each.
zelk_text_lines(${REFERENCE} reference_lines)
set(first_cells " ")
foreach(line IN LISTS reference_lines)
  if(line MATCHES "^\\|([^|]*)\\|")
    string(APPEND first_cells " ${CMAKE_MATCH_1} ")
  endif()
endforeach()

set(missing "")
set(count 0)
foreach(def IN LISTS DEFS)
  zelk_text_lines(${def} def_lines)
  set(inside FALSE)
  foreach(line IN LISTS def_lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")  # a comment
    string(STRIP "${line}" line)
    if(line MATCHES "^EXPORTS")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      # name[=internal] [@ordinal] [NONAME] [DATA]: the exported name is the first word.
      set(name "${CMAKE_MATCH_1}")
      math(EXPR count "${count} + 1")
      if(NOT first_cells MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
        list(APPEND missing "${name}")
        message(SEND_ERROR "${REFERENCE} does not describe ${name}, which ${def} exports: "
                           "give it a table row whose first cell names it")
      endif()
    endif()
  endforeach()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no exports found in ${DEFS}")
endif()
list(LENGTH missing n_missing)
if(n_missing GREATER 0)
  string(REPLACE ";" ", " missing "${missing}")
  message(FATAL_ERROR "${n_missing} of ${count} exports are not in the reference: ${missing}")
endif()
message(STATUS "${REFERENCE} describes all ${count} exports of ${DEFS}")
