# The checked build's overhead bench (bench/checked_overhead.cpp), a program
# of its own beside zelk_bench: linked with the release DLL, and run by
# scripts/bench-checked beside zelk.dll and beside zelk-checked.dll put in its
# place (bin/checked-bench/).
add_executable(zelk_checked_overhead ${CMAKE_CURRENT_LIST_DIR}/checked_overhead.cpp)
target_include_directories(zelk_checked_overhead BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(zelk_checked_overhead PRIVATE zelk)
target_compile_definitions(zelk_checked_overhead PRIVATE WIN32_LEAN_AND_MEAN)
target_compile_options(zelk_checked_overhead PRIVATE -Wall -Wextra -O2)
target_link_options(zelk_checked_overhead PRIVATE -static-libgcc -static-libstdc++)
add_dependencies(zelk_checked_overhead zelk_checked)
add_custom_command(TARGET zelk_checked_overhead POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/checked-bench
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_checked_overhead> ${CMAKE_BINARY_DIR}/bin/checked-bench
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_checked> ${CMAKE_BINARY_DIR}/bin/checked-bench/zelk.dll
  VERBATIM)
