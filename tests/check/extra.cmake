# The buggy programs of the checked build's tests (check_child.cpp), built
# four ways:
#   check_child.exe           linked with libzelk.dll.a, in bin/ beside the
#                             release zelk.dll: it must report nothing
#   checked/check_child.exe   the same program in bin/checked/, where
#                             zelk.dll is a copy of zelk-checked.dll: the
#                             checked DLL put in place of the release one
#   check_child_linked.exe    linked with libzelk-checked.dll.a
#   check_child_static.exe    linked with libzelk-checked.a
set(ZELK_CHECK_CHILD_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/check/check_child.cpp)
set(ZELK_CHECKED_SWAP_DIR ${CMAKE_BINARY_DIR}/bin/checked)
foreach(variant IN ITEMS release linked static)
  if(variant STREQUAL "release")
    set(name check_child)
    set(library zelk)
  elseif(variant STREQUAL "linked")
    set(name check_child_linked)
    set(library zelk_checked)
  else()
    set(name check_child_static)
    set(library zelk_checked_static)
  endif()
  add_executable(${name} ${ZELK_CHECK_CHILD_SOURCE})
  target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${library})
  target_compile_options(${name} PRIVATE -Wall -Wextra -O1 -fno-omit-frame-pointer)
  target_compile_definitions(${name} PRIVATE WIN32_LEAN_AND_MEAN)
  target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++)
endforeach()
add_custom_command(TARGET check_child POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_CHECKED_SWAP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:check_child> ${ZELK_CHECKED_SWAP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zelk_checked> ${ZELK_CHECKED_SWAP_DIR}/zelk.dll
  VERBATIM)
add_dependencies(check_child zelk_checked)

# The test program that runs them. It is discovered once: the children load
# the release and checked DLLs, which the testing build's choice of waits
# does not reach.
set(ZELK_TEST_BOTH_WAITS_SAVED ${ZELK_TEST_BOTH_WAITS})
set(ZELK_TEST_BOTH_WAITS OFF)
zelk_add_test_program(check_reports SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/check/checked_reports.cpp
  LABELS check)
set(ZELK_TEST_BOTH_WAITS ${ZELK_TEST_BOTH_WAITS_SAVED})
add_dependencies(check_reports check_child check_child_linked check_child_static)

# The examples, clean programs, run beside the checked DLL too: they must
# give no report.
foreach(example IN ITEMS work_queue semaphore_pipeline cancel_cleanup monotonic_deadline)
  if(TARGET example_${example})
    add_custom_command(TARGET check_child POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:example_${example}> ${ZELK_CHECKED_SWAP_DIR}
      VERBATIM)
    add_dependencies(check_child example_${example})
  endif()
endforeach()
