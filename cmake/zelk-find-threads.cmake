# find_package(Threads) in a build that uses zelk. Installed as
# lib/cmake/Zelk/threads/FindThreads.cmake; zelk-threads.cmake (and
# find_package(Zelk), which includes it) puts it in front of CMake's own.
#
# No probe runs: CMake's module links test programs against whatever the
# toolchain offers, and mingw-w64's sysroot offers another threads library.
# This one loads the zelk package of the tree it belongs to, which refuses a
# build of the other architecture, and reports what CMake's module reports for
# a POSIX threads library: Threads_FOUND, Threads::Threads (zelk's DLL, unless
# the project made it first), CMAKE_THREAD_LIBS_INIT (the import library's
# path) and CMAKE_USE_PTHREADS_INIT (ZelkConfig.cmake sets them).
get_filename_component(_zelk_package_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_package(Zelk CONFIG QUIET PATHS "${_zelk_package_dir}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Threads
  REQUIRED_VARS CMAKE_THREAD_LIBS_INIT Zelk_FOUND
  REASON_FAILURE_MESSAGE "no zelk package for this build in ${_zelk_package_dir} (a tree of the other architecture?)")
unset(_zelk_package_dir)
