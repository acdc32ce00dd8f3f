# Installation: the product DLL and its import library, the static library, the
# four public headers, a CMake package (find_package(Zelk)) and pkg-config
# files. The testing DLL and the test programs are never installed.
#
# One architecture per prefix: a 32-bit and a 64-bit build install the same
# layout into prefixes of their own (as the cross toolchains keep
# /usr/i686-w64-mingw32 and /usr/x86_64-w64-mingw32 apart), never lib/ beside
# lib64/. The package version file records the pointer size, so find_package
# passes over a tree of the other architecture.
#
#   bin/zelk.dll                    lib/libzelk.dll.a        lib/libzelk.a
#   lib/libpthread.dll.a            lib/libpthread.a         (the same two, for -lpthread and -pthread)
#   lib/libwsock32-ordinals.a       include/{pthread,sched,semaphore,threads}.h
#   include/pthread_{time,unistd,signal}.h
#   lib/cmake/Zelk/                 Zelk::zelk (the DLL), Zelk::zelk_static, and
#                                   zelk-threads.cmake with threads/FindThreads.cmake,
#                                   which make a project's own request for threads
#                                   find zelk
#   lib/pkgconfig/zelk.pc           the DLL
#   lib/pkgconfig/zelk-static.pc    the static library (defines ZELK_STATIC)
#   bin/zelk-checked.dll  lib/libzelk-checked.dll.a  lib/libzelk-checked.a
#                                   the checked variant (docs/checked.md):
#                                   Zelk::zelk_checked, Zelk::zelk_checked_static,
#                                   pkg-config zelk-checked and zelk-checked-static
#
# The static library calls WSAGetLastError and WSASetLastError by ordinal, so a
# program linking it needs the ordinal import library too: it is installed and
# named on the static library's link interface.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zelk)
get_filename_component(ZELK_WSOCK_LIB_NAME ${ZELK_WSOCK_LIB} NAME)

# In the build tree the static library links the ordinal import library by its
# path in the build folder; an installed package names an imported target that
# ZelkConfig.cmake defines from the installed copy instead.
foreach(zelk_static_target IN ITEMS zelk_static zelk_checked_static)
  get_target_property(zelk_static_links ${zelk_static_target} INTERFACE_LINK_LIBRARIES)
  if(zelk_static_links)
    list(TRANSFORM zelk_static_links
         REPLACE "^${ZELK_WSOCK_LIB}$" "$<BUILD_INTERFACE:${ZELK_WSOCK_LIB}>;$<INSTALL_INTERFACE:Zelk::wsock32_ordinals>")
    set_property(TARGET ${zelk_static_target} PROPERTY INTERFACE_LINK_LIBRARIES "${zelk_static_links}")
  endif()
endforeach()

install(TARGETS zelk zelk_static zelk_checked zelk_checked_static EXPORT ZelkTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ZELK_WSOCK_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
# zelk under the names -lpthread looks for (made in CMakeLists.txt), so that a
# link line naming the usual threads library takes zelk from this lib/.
install(FILES ${ZELK_PTHREAD_IMPORT_LIB} ${ZELK_PTHREAD_STATIC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/pthread.h ${CMAKE_SOURCE_DIR}/include/sched.h
              ${CMAKE_SOURCE_DIR}/include/semaphore.h ${CMAKE_SOURCE_DIR}/include/threads.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The helper headers that the run time's <time.h>, <unistd.h> and <signal.h>
# include by name.
install(FILES ${CMAKE_SOURCE_DIR}/include/pthread_time.h ${CMAKE_SOURCE_DIR}/include/pthread_unistd.h
              ${CMAKE_SOURCE_DIR}/include/pthread_signal.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ZelkTargets NAMESPACE Zelk:: DESTINATION ${ZELK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZelkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZelkConfig.cmake
  INSTALL_DESTINATION ${ZELK_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZelkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZelkConfig.cmake ${CMAKE_BINARY_DIR}/ZelkConfigVersion.cmake
        DESTINATION ${ZELK_INSTALL_CMAKEDIR})
# The way an unchanged project's request for threads reaches zelk: a file to
# pass as CMAKE_PROJECT_INCLUDE or include from a toolchain file, and the find
# module it puts first.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/zelk-threads.cmake DESTINATION ${ZELK_INSTALL_CMAKEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/zelk-find-threads.cmake DESTINATION ${ZELK_INSTALL_CMAKEDIR}/threads
        RENAME FindThreads.cmake)

# pkg-config: prefix is found from the .pc file's own place, so that the
# installed tree can be moved. The include folder is given with -I, not
# -isystem: -I folders are searched before every -isystem one, so zelk's
# <pthread.h> wins even where a build adds the toolchain's own include folder
# with -isystem, and the headers need no warning hidden (the header check
# compiles them with the strict warnings as errors).
if(ZELK_ARCH STREQUAL "x86_64")
  set(ZELK_ARCH_TEXT "64-bit Windows (x86-64)")
else()
  set(ZELK_ARCH_TEXT "32-bit Windows (x86)")
endif()
file(RELATIVE_PATH ZELK_PC_TO_PREFIX /zelk-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /zelk-prefix)
string(REGEX REPLACE "/$" "" ZELK_PC_TO_PREFIX "${ZELK_PC_TO_PREFIX}")
foreach(variant IN ITEMS shared static checked checked-static)
  set(ZELK_PC_VARIANT ${variant})
  if(variant STREQUAL "checked")
    set(pc_name zelk-checked)
    set(ZELK_PC_DESCRIPTION "POSIX threads for ${ZELK_ARCH_TEXT}, linked with the checked zelk-checked.dll")
    set(ZELK_PC_CFLAGS "-I\${includedir}")
    set(ZELK_PC_LIBS "-L\${libdir} -lzelk-checked")
  elseif(variant STREQUAL "checked-static")
    set(pc_name zelk-checked-static)
    set(ZELK_PC_DESCRIPTION "POSIX threads for ${ZELK_ARCH_TEXT}, checked static library")
    set(ZELK_PC_CFLAGS "-I\${includedir} -DZELK_STATIC")
    set(ZELK_PC_LIBS "\${libdir}/libzelk-checked.a \${libdir}/${ZELK_WSOCK_LIB_NAME} -lkernel32")
  elseif(variant STREQUAL "shared")
    set(pc_name zelk)
    set(ZELK_PC_DESCRIPTION "POSIX threads for ${ZELK_ARCH_TEXT}, linked with zelk.dll")
    set(ZELK_PC_CFLAGS "-I\${includedir}")
    # The linker takes the import library libzelk.dll.a before libzelk.a.
    set(ZELK_PC_LIBS "-L\${libdir} -lzelk")
  else()
    set(pc_name zelk-static)
    set(ZELK_PC_DESCRIPTION "POSIX threads for ${ZELK_ARCH_TEXT}, static library (the program attaches it)")
    set(ZELK_PC_CFLAGS "-I\${includedir} -DZELK_STATIC")
    # Named by path: -lzelk would find the DLL's import library first.
    set(ZELK_PC_LIBS "\${libdir}/libzelk.a \${libdir}/${ZELK_WSOCK_LIB_NAME} -lkernel32")
  endif()
  set(ZELK_PC_NAME ${pc_name})
  configure_file(${CMAKE_SOURCE_DIR}/zelk.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
