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
zelk_add_quserex_program(cancel_quserex DLL_TARGET QUSEREX DIRECTORY ${ZELK_QUSEREX_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cancel/quserex_route.cpp LABELS cancel)
# The copy is refreshed once more after the link, so that the runs always load
# the current library.
add_custom_command(TARGET cancel_quserex POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_testing> ${ZELK_QUSEREX_DIR}
  VERBATIM)

# Cancellation meeting a wait, once more with the process on one processor,
# on both ways to sleep: the interleavings there are others.
zelk_add_one_processor_tests(cancel_cancel_meets_wait "single processor" cancel)
