# Cross toolchain: 64-bit Windows on x86-64 with mingw-w64, win32 thread model.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELK_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
