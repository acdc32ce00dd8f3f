# Programs of the thread tests beyond the test_*.cpp ones.

# The child process of the thread-end and process-end tests: a plain program
# (its own main, no test framework) that plays one scenario named on its command
# line and reports through its exit status and its standard output. A scenario
# that deadlocks hangs only the child, which the test then ends.
add_executable(threads_ending_child ${CMAKE_CURRENT_LIST_DIR}/ending_child.cpp)
target_include_directories(threads_ending_child BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(threads_ending_child PRIVATE zelk_testing)
target_compile_options(threads_ending_child PRIVATE -Wall -Wextra)
target_compile_definitions(threads_ending_child PRIVATE WIN32_LEAN_AND_MEAN)
target_link_options(threads_ending_child PRIVATE -static-libgcc -static-libstdc++)
add_dependencies(threads_thread_and_process_end threads_ending_child)
