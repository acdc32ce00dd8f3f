# Programs of the thread tests beyond the test_*.cpp ones.

# The child process of the thread-end and process-end tests: a plain program
# (its own main, no test framework) that plays one scenario named on its command
# line and reports through its exit status and its standard output. A scenario
# that deadlocks hangs only the child, which the test then ends.
# It is built twice: against the testing DLL, and against the static library,
# whose TLS callback stands in for the DLL's entry point.
foreach(variant dll static)
  set(child threads_ending_child_${variant})
  add_executable(${child} ${CMAKE_CURRENT_LIST_DIR}/ending_child.cpp)
  target_include_directories(${child} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
  if(variant STREQUAL "dll")
    target_link_libraries(${child} PRIVATE zelk_testing)
  else()
    target_link_libraries(${child} PRIVATE zelk_static)
  endif()
  target_compile_options(${child} PRIVATE -Wall -Wextra)
  target_compile_definitions(${child} PRIVATE WIN32_LEAN_AND_MEAN)
  target_link_options(${child} PRIVATE -static-libgcc -static-libstdc++)
  add_dependencies(threads_thread_and_process_end ${child})
endforeach()

# The C side of the C11 thread tests: thread_local and a static once_flag as a
# C11 program writes them, in the same program as its C++ driver.
target_sources(threads_c11_threads PRIVATE ${CMAKE_CURRENT_LIST_DIR}/c11_threads_c.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/c11_threads_c.c PROPERTIES
  COMPILE_OPTIONS "-std=c11;-pedantic;-Werror")
