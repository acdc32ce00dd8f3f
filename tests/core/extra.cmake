# Programs of the core tests beyond the test_*.cpp ones.

# DllMain at run time: this program links nothing of the library and loads the
# testing DLL itself with LoadLibraryA, so that process attach, thread detach
# and process detach run through the DLL entry point while the test watches.
zelk_add_test_program(core_dll_entry
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/dll_entry.cpp LIBRARY kernel32 LABELS core)
add_dependencies(core_dll_entry zelk_testing)

# A process whose affinity is one processor on a machine that may have several:
# the processor count follows the process mask, the bus-lock choice the
# system mask.
zelk_add_test_program(core_one_processor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/one_processor.cpp NO_DISCOVER)
add_test(NAME "core_one_processor: a process restricted to one processor counts one and still locks the bus"
  COMMAND ${ZELK_ONE_PROCESSOR} ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:core_one_processor>)
set_tests_properties("core_one_processor: a process restricted to one processor counts one and still locks the bus"
  PROPERTIES LABELS core TIMEOUT ${ZELK_TEST_TIMEOUT})

# The static library: a program that attaches and detaches the library itself
# (there is no DllMain), and reaches internal routines that the DLL does not
# export: the built-in compare-exchange and the deadline conversion.
zelk_add_test_program(core_static
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/static_core.cpp LIBRARY zelk_static LABELS core)

# Attach with QUSEREX.DLL present: the stand-in DLL of tests/support/quserex,
# in a folder of its own with a copy of the testing DLL, so that no other test
# program finds it.
set(ZELK_CORE_QUSEREX_DIR ${CMAKE_BINARY_DIR}/bin/quserex-core)
zelk_add_quserex_program(core_quserex DLL_TARGET core_quserex_dll DIRECTORY ${ZELK_CORE_QUSEREX_DIR}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/quserex_attach.cpp LABELS core)
