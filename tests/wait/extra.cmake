# Programs of the waiting-primitive tests beyond the test_*.cpp ones.

# The other process of the named-semaphore tests.
zelk_add_test_program(wait_named_sem_child
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wait/named_sem_child.cpp NO_DISCOVER)
add_dependencies(wait_named_sem wait_named_sem_child)
