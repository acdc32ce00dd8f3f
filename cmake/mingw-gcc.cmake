# The body of the gcc cross toolchain files: the caller sets
# CMAKE_SYSTEM_PROCESSOR and ZELK_TRIPLE (i686-w64-mingw32 or x86_64-w64-mingw32).
# The compilers must use the win32 thread model, which links no threads
# library of its own.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${ZELK_TRIPLE}-gcc-win32 ${ZELK_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELK_TRIPLE}-g++-win32 ${ZELK_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${ZELK_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${ZELK_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${ZELK_TRIPLE}-objdump)
find_program(CMAKE_DLLTOOL NAMES ${ZELK_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under wine through a quiet wrapper with its own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
