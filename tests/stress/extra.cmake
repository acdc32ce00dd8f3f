# The destroy-after-last-use shapes once more with the process restricted to
# one processor, where a thread is preempted rather than overtaken.
add_test(NAME "stress_destroy_after_last_use: single processor"
         COMMAND ${ZELK_ONE_PROCESSOR} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:stress_destroy_after_last_use>)
set_tests_properties("stress_destroy_after_last_use: single processor"
  PROPERTIES TIMEOUT 600 LABELS stress)  # every shape in one run
