# Programs of the signal tests beyond the test_*.cpp ones.

# The child process of the console-signal tests: a plain program that gets
# Ctrl+C or Ctrl+Break from its parent through a console and reports what it
# took through its exit status.
add_executable(signals_console_child ${CMAKE_CURRENT_LIST_DIR}/console_child.cpp)
target_include_directories(signals_console_child BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(signals_console_child PRIVATE zelk_testing)
target_compile_options(signals_console_child PRIVATE -Wall -Wextra)
target_compile_definitions(signals_console_child PRIVATE WIN32_LEAN_AND_MEAN)
target_link_options(signals_console_child PRIVATE -static-libgcc -static-libstdc++)
add_dependencies(signals_console_signals signals_console_child)
