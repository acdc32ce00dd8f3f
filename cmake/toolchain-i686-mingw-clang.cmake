# Cross toolchain: 32-bit Windows on x86 with Debian's clang and lld, against the
# mingw-w64 sysroot and the win32-thread-model GCC runtime libraries.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELK_TRIPLE i686-w64-mingw32)
set(ZELK_CLANG_TARGET i686-w64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
