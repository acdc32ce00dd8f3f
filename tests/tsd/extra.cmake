# The cleanup macros compiled as C: a C translation unit and a C++ driver in one program.
zelk_add_test_program(tsd_cleanup_macros
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleanup_macros.c ${CMAKE_CURRENT_LIST_DIR}/cleanup_macros_driver.cpp
  LABELS tsd)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/cleanup_macros.c PROPERTIES
  COMPILE_OPTIONS "-std=c99;-pedantic;-Werror")
