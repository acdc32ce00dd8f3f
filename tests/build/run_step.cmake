# Helpers of the build checks that install zelk and build programs against it.
#
# zelk_run(<what> <command...>): runs one step of a build check and stops the
# check with the command and its output when the step fails; the step's
# standard output is left in zelk_run_output.
function(zelk_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(zelk_run_output "${out}" PARENT_SCOPE)
endfunction()

# zelk_run_program(<exe> <with_dll>): runs one built program, under EMULATOR
# when cross building, with the installed zelk.dll (from PREFIX) copied beside
# it first when <with_dll> is true, and prints its output. Leaves
# zelk_program_rc, zelk_program_output (without carriage returns) and
# zelk_program_error.
function(zelk_run_program exe with_dll)
  if(with_dll)
    get_filename_component(dir ${exe} DIRECTORY)
    file(COPY ${PREFIX}/bin/zelk.dll DESTINATION ${dir})
  endif()
  execute_process(COMMAND ${EMULATOR} ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  string(REPLACE "\r" "" out "${out}")
  message(STATUS "${exe}:\n${out}")
  set(zelk_program_rc "${rc}" PARENT_SCOPE)
  set(zelk_program_output "${out}" PARENT_SCOPE)
  set(zelk_program_error "${err}" PARENT_SCOPE)
endfunction()
