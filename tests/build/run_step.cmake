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
