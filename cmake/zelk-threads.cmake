# Makes an unchanged project's find_package(Threads) find zelk. Installed as
# lib/cmake/Zelk/zelk-threads.cmake; use any one of:
#
#   cmake -DCMAKE_PROJECT_INCLUDE=<zelk>/lib/cmake/Zelk/zelk-threads.cmake ...
#   include(<zelk>/lib/cmake/Zelk/zelk-threads.cmake)     in a toolchain file
#   find_package(Zelk) before find_package(Threads)       in the project (it includes this file)
#
# CMake's own FindThreads probes the toolchain, and mingw-w64's sysroot has a
# threads library of its own that the probes find, with no error, while the
# program compiles against zelk's headers. This file puts zelk's find module
# (threads/FindThreads.cmake beside it) in front of CMake's: its folder goes at
# the front of CMAKE_MODULE_PATH, and from CMake 3.24 on a redirect is written
# to CMAKE_FIND_PACKAGE_REDIRECTS_DIR, which find_package reads before any
# module path, so that it holds where the project sets CMAKE_MODULE_PATH
# itself. zelk's module runs no probe: it loads this tree's package (for the
# architecture being built, or none) and gives Threads::Threads = Zelk::zelk.
#
# Read again (a toolchain file is read by every check that compiles), it
# changes nothing more.
set(_zelk_threads_modules "${CMAKE_CURRENT_LIST_DIR}/threads")
if(NOT _zelk_threads_modules IN_LIST CMAKE_MODULE_PATH)
  list(PREPEND CMAKE_MODULE_PATH "${_zelk_threads_modules}")
endif()
if(CMAKE_FIND_PACKAGE_REDIRECTS_DIR)
  file(CONFIGURE OUTPUT "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/threads-config.cmake"
       CONTENT "include(\"${_zelk_threads_modules}/FindThreads.cmake\")\n")
endif()
unset(_zelk_threads_modules)
