# Run after the checked static library's code has been moved into .text$zelkm:
# fails the build when code is left in another .text$ section (an inline
# function or template instance that the compiler emitted as a COMDAT of its
# own). Such code lies outside the markers of src/check/range.cpp, so the
# checker would take the library's own calls from it for the program's and
# report them. Give the function internal linkage (static inline) instead.
#   -DOBJDUMP=<objdump> -DLIBRARY=<libzelk-checked.a>
execute_process(COMMAND ${OBJDUMP} -h ${LIBRARY} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -h ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "[ \t]\\.text\\$[^ \t\r\n]+" stray "${sections}")
list(TRANSFORM stray STRIP)
list(REMOVE_ITEM stray ".text$zelka" ".text$zelkm" ".text$zelkz")
list(REMOVE_DUPLICATES stray)
if(stray)
  list(JOIN stray "\n  " names)
  message(FATAL_ERROR "${LIBRARY} has code outside .text$zelkm, which the checker would take for the program's:\n  ${names}\nGive these functions internal linkage (static inline).")
endif()
