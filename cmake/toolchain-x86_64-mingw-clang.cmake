# Cross toolchain: 64-bit Windows on x86-64 with Debian's clang and lld, against the
# mingw-w64 sysroot and the win32-thread-model GCC runtime libraries.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELK_TRIPLE x86_64-w64-mingw32)
set(ZELK_CLANG_TARGET x86_64-w64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
