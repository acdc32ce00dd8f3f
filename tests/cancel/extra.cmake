# Programs of the cancellation tests beyond the test_*.cpp ones.

# The child process of the unwinding-code test: it must end the process with
# status 1, so it runs apart from the test program that checks it.
zelk_add_test_program(cancel_unwind_child
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cancel/unwind_child.cpp NO_DISCOVER)
add_dependencies(cancel_cancel cancel_unwind_child)

# The QueueUserAPCEx route. The stand-in QUSEREX.DLL must be found only by the
# one program that tests the route, so the two live in a folder of their own,
# with a copy of the testing DLL; every other test runs without QUSEREX.DLL.
set(ZELK_QUSEREX_DIR ${CMAKE_BINARY_DIR}/bin/quserex)
add_library(QUSEREX SHARED
  ${CMAKE_SOURCE_DIR}/tests/support/quserex/quserex.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/quserex/quserex.def)
set_target_properties(QUSEREX PROPERTIES OUTPUT_NAME QUSEREX PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${ZELK_QUSEREX_DIR})
target_compile_definitions(QUSEREX PRIVATE WIN32_LEAN_AND_MEAN)
target_link_options(QUSEREX PRIVATE -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup)

# The copy of the testing DLL is refreshed on every build, before the test
# program links, so that its test discovery (run right after the link) and its
# runs always load the current library.
add_custom_target(cancel_quserex_testing_dll
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_QUSEREX_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_testing> ${ZELK_QUSEREX_DIR}
  DEPENDS zelk_testing VERBATIM)

zelk_add_test_program(cancel_quserex
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cancel/quserex_route.cpp
  OUTPUT_DIRECTORY ${ZELK_QUSEREX_DIR} LABELS cancel)
add_dependencies(cancel_quserex QUSEREX cancel_quserex_testing_dll)
add_custom_command(TARGET cancel_quserex POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_testing> ${ZELK_QUSEREX_DIR}
  VERBATIM)
