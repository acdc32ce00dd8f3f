# The body of the clang cross toolchain files: the caller sets
# CMAKE_SYSTEM_PROCESSOR, ZELK_TRIPLE and ZELK_CLANG_TARGET. Debian's clang and
# lld build against the mingw-w64 sysroot and the win32-thread-model GCC
# runtime libraries (libgcc, libstdc++), so that nothing links a threads
# library of its own.
set(CMAKE_SYSTEM_NAME Windows)
set(ZELK_SYSROOT /usr/${ZELK_TRIPLE})

find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${ZELK_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZELK_CLANG_TARGET})
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${ZELK_TRIPLE}-ar llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${ZELK_TRIPLE}-ranlib llvm-ranlib REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${ZELK_TRIPLE}-objdump llvm-objdump)
find_program(CMAKE_DLLTOOL NAMES ${ZELK_TRIPLE}-dlltool llvm-dlltool)

# The GCC runtime of the win32 thread model: its libraries, and libstdc++'s
# headers ahead of clang's own (they use #include_next into clang's).
string(REPLACE "_" "-" ZELK_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
file(GLOB ZELK_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${ZELK_TRIPLE}/*-win32)
list(SORT ZELK_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET ZELK_GCC_DIRS 0 ZELK_GCC_DIR)
if(NOT ZELK_GCC_DIR)
  message(FATAL_ERROR "no /usr/lib/gcc/${ZELK_TRIPLE}/*-win32: install g++-mingw-w64-${ZELK_PACKAGE_ARCH}-win32")
endif()
set(ZELK_CXX_INCLUDE ${ZELK_GCC_DIR}/include/c++)

# --sysroot keeps the build host's /usr/include off the include path.
set(CMAKE_C_FLAGS_INIT "--sysroot=${ZELK_SYSROOT}")
set(CMAKE_CXX_FLAGS_INIT "--sysroot=${ZELK_SYSROOT} -isystem ${ZELK_CXX_INCLUDE} -isystem ${ZELK_CXX_INCLUDE}/${ZELK_TRIPLE} -isystem ${ZELK_CXX_INCLUDE}/backward")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${ZELK_GCC_DIR}")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${ZELK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under wine through a quiet wrapper with its own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
