# Spin locks choose their form from the process's affinity mask: the tests
# tagged [single-cpu] (hidden from the normal run) run here with the process
# restricted to one processor.
add_test(NAME "locks_spin: single processor"
         COMMAND ${ZELK_ONE_PROCESSOR} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:locks_spin> "[single-cpu]")
set_tests_properties("locks_spin: single processor" PROPERTIES TIMEOUT 120 LABELS locks)
# A contended mutex spins only with another processor usable.
add_test(NAME "locks_mutex_waits: single processor"
         COMMAND ${ZELK_ONE_PROCESSOR} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:locks_mutex_waits> "[single-cpu]")
set_tests_properties("locks_mutex_waits: single processor" PROPERTIES TIMEOUT 120 LABELS locks)
