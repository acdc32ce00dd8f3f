# Build step: writes one static library holding every member of several
# others, with the archiver's MRI script (GNU ar and llvm-ar both read it).
#
#   cmake -DAR=<ar> -DDIR=<folder of all the archives> -DOUTPUT=<name> -DINPUTS=<name;...> -P zelk-merge-archives.cmake
#
# The archives are named relative to DIR, where ar runs, so that no path the
# MRI syntax cannot spell reaches it.
cmake_minimum_required(VERSION 3.20)
set(script "CREATE ${OUTPUT}.new\n")
foreach(input IN LISTS INPUTS)
  string(APPEND script "ADDLIB ${input}\n")
endforeach()
string(APPEND script "SAVE\nEND\n")
file(WRITE ${DIR}/${OUTPUT}.mri "${script}")
execute_process(COMMAND ${AR} -M INPUT_FILE ${DIR}/${OUTPUT}.mri WORKING_DIRECTORY ${DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE ${DIR}/${OUTPUT}.mri)
if(NOT rc EQUAL 0 OR NOT EXISTS ${DIR}/${OUTPUT}.new)
  file(REMOVE ${DIR}/${OUTPUT}.new)
  message(FATAL_ERROR "${AR} -M could not write ${OUTPUT} from ${INPUTS} (${rc}):\n${out}${err}")
endif()
file(RENAME ${DIR}/${OUTPUT}.new ${DIR}/${OUTPUT})
