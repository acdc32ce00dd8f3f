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
         COMMAND taskset -c 0 ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:wait_relock_after_wake>)
set_tests_properties("wait_relock_after_wake: single processor" PROPERTIES TIMEOUT 120 LABELS wait)
