# Build-level checks: what the binaries import and export, whether the
# reference describes every export, how the public headers compile in every
# language standard and include order, and whether an installed tree can be
# consumed with CMake and with pkg-config.
#
# Labels: build (binaries and headers), ecosystem (install and consume).
# Every check here runs on the build host with cmake -P scripts, so the same
# tests work for the cross build and for a native MinGW build on Windows.

set(ZELK_BUILD_CHECKS_DIR ${CMAKE_CURRENT_LIST_DIR})

# -------------------------------------------------------------- DLL checks

if(CMAKE_OBJDUMP)
  set(ZELK_OBJDUMP ${CMAKE_OBJDUMP})
else()
  find_program(ZELK_OBJDUMP NAMES objdump)
endif()

if(NOT ZELK_OBJDUMP)
  message(WARNING "no objdump found: the DLL import and export checks are not added")
else()
  set(zelk_pe_check ${CMAKE_COMMAND} -DOBJDUMP=${ZELK_OBJDUMP})
  set(zelk_pe_script -P ${ZELK_BUILD_CHECKS_DIR}/check_pe.cmake)

  add_test(NAME "build: the DLLs import only KERNEL32, msvcrt and WSOCK32"
    COMMAND ${zelk_pe_check} -DMODE=imports
            "-DFILES=$<TARGET_FILE:zelk>;$<TARGET_FILE:zelk_testing>;$<TARGET_FILE:zelk_checked>"
            "-DALLOWED=KERNEL32.dll;msvcrt.dll;WSOCK32.dll" ${zelk_pe_script})

  add_test(NAME "build: no program or DLL of the build imports a pthread DLL"
    COMMAND ${zelk_pe_check} -DMODE=no_pthread
            "-DDIRS=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ${zelk_pe_script})

  # The clock functions and sleeps are declared by the run time's headers on
  # behalf of whichever threads library is installed: a program of ours that
  # bound them elsewhere would import a DLL not on this list.
  add_test(NAME "build: every program and DLL of the build imports only zelk and system DLLs"
    COMMAND ${zelk_pe_check} -DMODE=imports "-DDIRS=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
            "-DALLOWED=KERNEL32.dll;msvcrt.dll;WSOCK32.dll;WS2_32.dll;zelk.dll;zelk-testing.dll;zelk-checked.dll"
            ${zelk_pe_script})
  set_tests_properties("build: every program and DLL of the build imports only zelk and system DLLs"
    PROPERTIES LABELS build TIMEOUT 120)

  add_test(NAME "build: zelk.dll exports every name of zelk.def and no testing name"
    COMMAND ${zelk_pe_check} -DMODE=exports -DFILE=$<TARGET_FILE:zelk>
            -DDEFS=${ZELK_DEF} -DFORBID_PREFIX=zelk_testing_ ${zelk_pe_script})

  add_test(NAME "build: zelk-checked.dll exports every name of zelk.def and no testing name"
    COMMAND ${zelk_pe_check} -DMODE=exports -DFILE=$<TARGET_FILE:zelk_checked>
            -DDEFS=${ZELK_DEF} -DFORBID_PREFIX=zelk_testing_ ${zelk_pe_script})

  add_test(NAME "build: zelk-testing.dll exports the product names and the testing controls"
    COMMAND ${zelk_pe_check} -DMODE=exports -DFILE=$<TARGET_FILE:zelk_testing>
            "-DDEFS=${ZELK_DEF};${CMAKE_SOURCE_DIR}/src/core/testing.def" ${zelk_pe_script})

  # WSOCK32 ordinals 111 and 112 are WSAGetLastError and WSASetLastError.
  add_test(NAME "build: WSAGetLastError and WSASetLastError are imported by ordinal"
    COMMAND ${zelk_pe_check} -DMODE=ordinals
            "-DFILES=$<TARGET_FILE:zelk>;$<TARGET_FILE:zelk_testing>"
            -DDLL=WSOCK32.dll "-DORDINALS=111;112" ${zelk_pe_script})
  set_tests_properties("build: WSAGetLastError and WSASetLastError are imported by ordinal"
    PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")

  set_tests_properties(
    "build: the DLLs import only KERNEL32, msvcrt and WSOCK32"
    "build: no program or DLL of the build imports a pthread DLL"
    "build: zelk.dll exports every name of zelk.def and no testing name"
    "build: zelk-testing.dll exports the product names and the testing controls"
    "build: WSAGetLastError and WSASetLastError are imported by ordinal"
    PROPERTIES LABELS build TIMEOUT 120)
endif()

# ------------------------------------------------- the reference is complete
#
# Every export of zelk.def has an entry in docs/reference.md; the check names
# each export that has none.
add_test(NAME "build: docs/reference.md describes every export of zelk.def"
  COMMAND ${CMAKE_COMMAND} -DDEFS=${ZELK_DEF} -DREFERENCE=${CMAKE_SOURCE_DIR}/docs/reference.md
          -P ${ZELK_BUILD_CHECKS_DIR}/check_reference.cmake)
set_tests_properties("build: docs/reference.md describes every export of zelk.def"
  PROPERTIES LABELS build TIMEOUT 60)

# ----------------------------------------------------------- header checks
#
# header_check.c, compiled (never linked) once per include order, language
# standard and layout of struct timespec, with the strict warnings that
# careful projects turn on, as errors: the headers' macros expand in the
# program's own code, so a warning of theirs is the program's. A failure fails
# the build. The include orders are numbered in header_check.c:
#   1 ours alone, pthread.h first      2 ours alone, forwarding headers first
#   3 windows.h, time.h, errno.h first 4 the same after ours
#   5 winsock2.h after ours            6 winsock.h after ours
#   7 winsock2.h and the C run time before ours
#   8 time.h first                     9 unistd.h, signal.h, time.h first
#  10 ours, then signal.h, unistd.h, windows.h, time.h
#  11 windows.h, signal.h, ours, unistd.h, time.h
#  12 signal.h, unistd.h, time.h and no threads header
#  13 threads.h alone                 14 windows.h, time.h, errno.h, threads.h, ours
#  15 ours, threads.h, signal.h, unistd.h
# Each order is compiled with the run time's default time_t and again with a
# 64-bit one (__MINGW_USE_VC2005_COMPAT: a 16-byte struct timespec on x86).
set(ZELK_HEADER_ORDERS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15)
# A standard with a "gnu" prefix is compiled with the compiler's extensions.
set(ZELK_HEADER_C_STANDARDS 90 99 11 gnu11 17)
set(ZELK_HEADER_CXX_STANDARDS 98 11 14 17 gnu17 20)
set(ZELK_HEADER_FLAGS -Wall -Wextra -Wpedantic -Wcast-qual -Wshadow -Wconversion
    -Wsign-conversion -Wundef -Werror
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wzero-as-null-pointer-constant>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wuseless-cast>)

set(zelk_header_dir ${CMAKE_CURRENT_BINARY_DIR}/header-check)
set(zelk_header_c_sources "")
set(zelk_header_cxx_sources "")
foreach(order IN LISTS ZELK_HEADER_ORDERS)
  foreach(layout default time64)
    if(layout STREQUAL "time64")
      set(layout_lines "#define __MINGW_USE_VC2005_COMPAT 1\n#define ZELK_HEADER_TIME64 1\n")
    else()
      set(layout_lines "")
    endif()
    foreach(ext c cpp)
      set(file ${zelk_header_dir}/order_${order}_${layout}.${ext})
      file(CONFIGURE OUTPUT ${file} CONTENT
           "${layout_lines}#define ZELK_HEADER_ORDER ${order}\n#include \"${ZELK_BUILD_CHECKS_DIR}/header_check.c\"\n")
      if(ext STREQUAL "c")
        list(APPEND zelk_header_c_sources ${file})
      else()
        list(APPEND zelk_header_cxx_sources ${file})
      endif()
    endforeach()
  endforeach()
endforeach()

add_custom_target(zelk_header_checks)
foreach(lang C CXX)
  foreach(std IN LISTS ZELK_HEADER_${lang}_STANDARDS)
    string(TOLOWER "${lang}" lang_lower)
    set(target zelk_header_check_${lang_lower}${std})
    if(lang STREQUAL "C")
      add_library(${target} OBJECT ${zelk_header_c_sources})
    else()
      add_library(${target} OBJECT ${zelk_header_cxx_sources})
    endif()
    if(std MATCHES "^gnu([0-9]+)$")
      set(number ${CMAKE_MATCH_1})
      set(extensions ON)
    else()
      set(number ${std})
      set(extensions OFF)
    endif()
    set_target_properties(${target} PROPERTIES
      ${lang}_STANDARD ${number} ${lang}_STANDARD_REQUIRED ON ${lang}_EXTENSIONS ${extensions})
    # Ours before every system folder, so that <pthread.h> is zelk's.
    target_include_directories(${target} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_compile_options(${target} PRIVATE ${ZELK_HEADER_FLAGS})
    add_dependencies(zelk_header_checks ${target})
  endforeach()
endforeach()

# --------------------------------------------------- install and consume

find_program(ZELK_PKG_CONFIG NAMES pkg-config pkgconf)
set(zelk_consume_args
  -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DWORK_DIR=${CMAKE_BINARY_DIR}/ecosystem-check
  -DCONSUMER_DIR=${ZELK_BUILD_CHECKS_DIR}/consumer
  -DC_COMPILER=${CMAKE_C_COMPILER}
  "-DGENERATOR=${CMAKE_GENERATOR}"
  -DBUILD_TYPE=$<CONFIG>
  "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
# The compiler alone, as a pkg-config user calls it: with the target and flags
# that the toolchain gives CMake (clang needs its --target and --sysroot).
set(zelk_cc_args "")
if(CMAKE_C_COMPILER_TARGET)
  list(APPEND zelk_cc_args --target=${CMAKE_C_COMPILER_TARGET})
endif()
separate_arguments(zelk_cc_flags NATIVE_COMMAND "${CMAKE_C_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
list(APPEND zelk_cc_args ${zelk_cc_flags})
list(JOIN zelk_cc_args "|" zelk_cc_args)
list(APPEND zelk_consume_args "-DC_COMPILER_ARGS=${zelk_cc_args}")
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(zelk_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
  list(APPEND zelk_consume_args -DTOOLCHAIN_FILE=${zelk_toolchain})
endif()
if(ZELK_PKG_CONFIG)
  list(APPEND zelk_consume_args -DPKG_CONFIG=${ZELK_PKG_CONFIG})
endif()
add_test(NAME "ecosystem: an installed tree builds and runs consumers with CMake and pkg-config"
  COMMAND ${CMAKE_COMMAND} ${zelk_consume_args} -P ${ZELK_BUILD_CHECKS_DIR}/check_install_consume.cmake)
set_tests_properties("ecosystem: an installed tree builds and runs consumers with CMake and pkg-config"
  PROPERTIES LABELS ecosystem TIMEOUT 600 RESOURCE_LOCK zelk_ecosystem_check)

# Programs written for Linux threads, built against the installed tree with
# CMake's find_package(Threads) and with a Makefile that passes -pthread, given
# nothing but zelk's include and lib folders. Each names -pthread or
# Threads::Threads only to reach zelk's own lib/ (libpthread.dll.a and
# libpthread.a) or zelk's find module, and the check fails a program that
# imports any other threads DLL.
if(ZELK_OBJDUMP)
  find_program(ZELK_MAKE NAMES make gmake mingw32-make)
  set(zelk_threads_consume_args ${zelk_consume_args})
  list(FILTER zelk_threads_consume_args EXCLUDE REGEX "^-D(WORK_DIR|CONSUMER_DIR|PKG_CONFIG|BUILD_TYPE)=")
  list(APPEND zelk_threads_consume_args -DWORK_DIR=${CMAKE_BINARY_DIR}/threads-consumer-check
       -DCONSUMER_DIR=${ZELK_BUILD_CHECKS_DIR}/threads-consumer -DOBJDUMP=${ZELK_OBJDUMP})
  if(ZELK_MAKE)
    list(APPEND zelk_threads_consume_args -DMAKE=${ZELK_MAKE})
  endif()
  add_test(NAME "ecosystem: programs written for -pthread and find_package(Threads) build against an installed tree and link zelk alone"
    COMMAND ${CMAKE_COMMAND} ${zelk_threads_consume_args} -P ${ZELK_BUILD_CHECKS_DIR}/check_threads_consume.cmake)
  set_tests_properties("ecosystem: programs written for -pthread and find_package(Threads) build against an installed tree and link zelk alone"
    PROPERTIES LABELS ecosystem TIMEOUT 600)
endif()

# ------------------------------------------------ the target is enforced
#
# Configuring the tree for the build host's own compiler (no toolchain file)
# must stop with the error that names the supported target. Only a cross build
# has such a second compiler at hand.
if(CMAKE_CROSSCOMPILING)
  add_test(NAME "build: configuring for a compiler that does not target Windows on x86 or x86-64 stops with an error"
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${CMAKE_BINARY_DIR}/host-compiler-check
            -G "${CMAKE_GENERATOR}" -DZELK_BUILD_TESTS=OFF)
  set_tests_properties("build: configuring for a compiler that does not target Windows on x86 or x86-64 stops with an error"
    PROPERTIES LABELS build TIMEOUT 120
    PASS_REGULAR_EXPRESSION "zelk targets Windows on x86 or x86-64")
endif()
