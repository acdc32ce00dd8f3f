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
