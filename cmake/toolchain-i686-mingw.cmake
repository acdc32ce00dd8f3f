# Cross toolchain: 32-bit Windows on x86 with mingw-w64, win32 thread model.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELK_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
