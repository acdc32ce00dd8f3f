# Programs of the waiting-primitive tests beyond the test_*.cpp ones.

# The other process of the named-semaphore tests.
zelk_add_test_program(wait_named_sem_child
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wait/named_sem_child.cpp NO_DISCOVER)
add_dependencies(wait_named_sem wait_named_sem_child)

# The deadline tests again, built with a 64-bit time_t: on x86 the program's
# struct timespec is then 16 bytes, and every call reaches the library's
# entry point for that layout.
zelk_add_test_program(wait_deadlines_time64
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wait/test_deadlines.cpp LABELS wait)
target_compile_definitions(wait_deadlines_time64 PRIVATE __MINGW_USE_VC2005_COMPAT)

# Woken condition waiters retaking a held mutex, with the process on one
# processor: the woken thread then mostly runs while its signaller holds it.
add_test(NAME "wait_relock_after_wake: single processor"
         COMMAND ${ZELK_ONE_PROCESSOR} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:wait_relock_after_wake>)
set_tests_properties("wait_relock_after_wake: single processor" PROPERTIES TIMEOUT 120 LABELS wait)

# No wait spins with one usable processor: run with the process restricted to
# one processor, on both ways to sleep.
zelk_add_test_program(wait_no_spin_on_one_processor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wait/no_spin_on_one_processor.cpp NO_DISCOVER)
zelk_add_one_processor_tests(wait_no_spin_on_one_processor
  "on one processor no wait of any primitive spins" wait
  FAIL_REGULAR_EXPRESSION "wine:.Unhandled.exception")
