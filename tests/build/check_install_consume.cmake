# Installs the build into a fresh prefix and builds a small consumer against
# the installed tree three ways: with find_package(Zelk), with pkg-config and
# the bare compiler (after moving the tree), and with the README's commands.
# Each consumer program runs (under the emulator when cross building) with
# zelk.dll copied beside it, and must report that it found zelk's headers
# whichever of pthread.h, sched.h and semaphore.h it included first.
#
#   -DBUILD_DIR=<library build> -DWORK_DIR=<scratch> -DCONSUMER_DIR=<consumer project>
#   -DC_COMPILER=<cc> [-DC_COMPILER_ARGS=<target and flags, joined with |>] -DGENERATOR=<generator> [-DTOOLCHAIN_FILE=<file>]
#   [-DEMULATOR=<wrapper>] [-DPKG_CONFIG=<pkg-config>] [-DBUILD_TYPE=<config>]
cmake_minimum_required(VERSION 3.20)

set(failures "")

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

# Runs one consumer program with the installed DLL beside it.
function(zelk_run_consumer exe first_name)
  zelk_run_program(${exe} ON)
  if(NOT zelk_program_rc EQUAL 0)
    set(failures "${failures};${exe} exited with ${zelk_program_rc}: ${zelk_program_error}" PARENT_SCOPE)
  elseif(NOT zelk_program_output MATCHES "zelk-consumer: passed, zelk headers, ${first_name} first")
    set(failures "${failures};${exe} did not report zelk's headers with ${first_name} first" PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "|" ";" C_COMPILER_ARGS "${C_COMPILER_ARGS}")
if(NOT BUILD_TYPE)
  set(BUILD_TYPE Release)
endif()
set(PREFIX ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# 1. Install.
zelk_run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(path bin/zelk.dll lib/libzelk.dll.a lib/libzelk.a lib/libwsock32-ordinals.a
             include/pthread.h include/sched.h include/semaphore.h include/threads.h
             lib/cmake/Zelk/ZelkConfig.cmake lib/cmake/Zelk/ZelkConfigVersion.cmake
             lib/cmake/Zelk/ZelkTargets.cmake
             lib/pkgconfig/zelk.pc lib/pkgconfig/zelk-static.pc)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND failures "the installed tree lacks ${path}")
  endif()
endforeach()
file(GLOB stray ${PREFIX}/bin/*testing* ${PREFIX}/lib/*testing* ${PREFIX}/bin/*.exe)
if(stray)
  list(APPEND failures "the installed tree holds test files: ${stray}")
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "FAILED:\n  ${text}")
endif()

# 2. A consumer with find_package(Zelk).
set(configure_args -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer -G "${GENERATOR}"
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${PREFIX})
if(TOOLCHAIN_FILE)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
zelk_run("configuring the CMake consumer" ${CMAKE_COMMAND} ${configure_args})
zelk_run("building the CMake consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
set(names pthread.h sched.h semaphore.h)
foreach(first 1 2 3)
  math(EXPR i "${first} - 1")
  list(GET names ${i} name)
  file(GLOB_RECURSE exe ${WORK_DIR}/cmake-consumer/consumer_dll_${first}.exe)
  if(NOT exe)
    list(APPEND failures "the CMake consumer built no consumer_dll_${first}.exe")
  else()
    zelk_run_consumer(${exe} ${name})
  endif()
endforeach()
file(GLOB_RECURSE exe ${WORK_DIR}/cmake-consumer/consumer_static.exe)
if(NOT exe)
  list(APPEND failures "the CMake consumer built no consumer_static.exe")
else()
  zelk_run_consumer(${exe} pthread.h)
endif()

# 2b. The same consumer built for the other architecture passes the tree over:
# each prefix holds one architecture, and its version file says which.
if(TOOLCHAIN_FILE MATCHES "i686")
  string(REPLACE "i686" "x86_64" other_toolchain "${TOOLCHAIN_FILE}")
elseif(TOOLCHAIN_FILE MATCHES "x86_64")
  string(REPLACE "x86_64" "i686" other_toolchain "${TOOLCHAIN_FILE}")
else()
  set(other_toolchain "")
endif()
if(other_toolchain AND EXISTS "${other_toolchain}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/other-arch-consumer
                          -G "${GENERATOR}" -DCMAKE_PREFIX_PATH=${PREFIX}
                          -DCMAKE_TOOLCHAIN_FILE=${other_toolchain}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    list(APPEND failures "a consumer of the other architecture found this tree (${other_toolchain})")
  elseif(NOT err MATCHES "not accepted" OR NOT err MATCHES "\\((32|64)bit\\)")
    list(APPEND failures "a consumer of the other architecture failed for another reason than the architecture:\n${err}")
  else()
    message(STATUS "a consumer of the other architecture passes the tree over")
  endif()
endif()

# 3. The same consumer with pkg-config and the compiler alone, after the
# installed tree has been moved: the .pc files find it from their own place.
file(RENAME ${PREFIX} ${WORK_DIR}/moved-prefix)
set(PREFIX ${WORK_DIR}/moved-prefix)
if(NOT PKG_CONFIG)
  list(APPEND failures "pkg-config was not found when the build was configured (install pkg-config)")
else()
  # Only the installed .pc files: nothing of the build host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(out_dir ${WORK_DIR}/pkg-config-consumer)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(variant zelk zelk-static)
    zelk_run("pkg-config --cflags ${variant}" ${PKG_CONFIG} --cflags ${variant})
    separate_arguments(cflags NATIVE_COMMAND "${zelk_run_output}")
    zelk_run("pkg-config --libs ${variant}" ${PKG_CONFIG} --libs ${variant})
    separate_arguments(libs NATIVE_COMMAND "${zelk_run_output}")
    message(STATUS "${variant}: cflags ${cflags}; libs ${libs}")
    if(variant STREQUAL "zelk")
      set(firsts 1 2 3)
      if(cflags MATCHES "-DZELK_STATIC" OR libs MATCHES "libzelk\\.a")
        list(APPEND failures "zelk.pc names the static library")
      endif()
    else()
      set(firsts 1)
      if(NOT cflags MATCHES "-DZELK_STATIC")
        list(APPEND failures "zelk-static.pc does not define ZELK_STATIC")
      endif()
    endif()
    foreach(first IN LISTS firsts)
      math(EXPR i "${first} - 1")
      list(GET names ${i} name)
      set(exe ${out_dir}/${variant}-${first}.exe)
      zelk_run("compiling ${exe}" ${C_COMPILER} ${C_COMPILER_ARGS} -std=c99 -Wall -Wextra -Werror ${cflags}
               -DZELK_CONSUMER_FIRST=${first} ${CONSUMER_DIR}/consumer.c -o ${exe} ${libs})
      zelk_run_consumer(${exe} ${name})
    endforeach()
  endforeach()
endif()

# 4. The README's two commands: the compiler alone, the installed folders given by hand.
set(out_dir ${WORK_DIR}/readme-consumer)
file(MAKE_DIRECTORY ${out_dir})
zelk_run("compiling with the README's DLL command" ${C_COMPILER} ${C_COMPILER_ARGS} -I${PREFIX}/include
         -DZELK_CONSUMER_FIRST=1 ${CONSUMER_DIR}/consumer.c -L${PREFIX}/lib -lzelk -o ${out_dir}/readme-dll.exe)
zelk_run_consumer(${out_dir}/readme-dll.exe pthread.h)
zelk_run("compiling with the README's static command" ${C_COMPILER} ${C_COMPILER_ARGS} -DZELK_STATIC
         -I${PREFIX}/include -DZELK_CONSUMER_FIRST=1 ${CONSUMER_DIR}/consumer.c ${PREFIX}/lib/libzelk.a -lwsock32
         -o ${out_dir}/readme-static.exe)
zelk_run_consumer(${out_dir}/readme-static.exe pthread.h)

if(failures)
  list(REMOVE_ITEM failures "")
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "FAILED:\n  ${text}")
endif()
message(STATUS "passed")
