# Builds a program written for Linux threads (threads-consumer/) against an
# installed zelk the ways such programs are built, given nothing but zelk's
# include and lib folders or one file of zelk's package: CMake's
# find_package(Threads) with Threads::Threads, four ways (numbered below), and
# a Makefile that passes -pthread, for the DLL and with -static. Each program
# must import zelk.dll (when static, system DLLs only) and no other threads
# DLL, and run.
#
#   -DBUILD_DIR=<library build> -DWORK_DIR=<scratch> -DCONSUMER_DIR=<threads-consumer project>
#   -DC_COMPILER=<cc> [-DC_COMPILER_ARGS=<target and flags, joined with |>] -DGENERATOR=<generator>
#   [-DTOOLCHAIN_FILE=<file>] -DOBJDUMP=<objdump> [-DEMULATOR=<wrapper>] [-DMAKE=<make>]
cmake_minimum_required(VERSION 3.20)

set(failures "")

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

# Checks what one program imports (the import check of check_pe.cmake) and
# runs it, with zelk.dll beside it when it needs it.
function(zelk_check_program exe allowed)
  if(NOT EXISTS ${exe})
    set(failures "${failures};${exe} was not built" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DMODE=imports "-DFILES=${exe}"
                          "-DALLOWED=${allowed}" -P ${CMAKE_CURRENT_LIST_DIR}/check_pe.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}${err}")
  if(NOT rc EQUAL 0)
    set(failures "${failures};${exe} imports more than ${allowed}" PARENT_SCOPE)
  endif()
  if(allowed MATCHES "zelk.dll")
    zelk_run_program(${exe} ON)
  else()
    zelk_run_program(${exe} OFF)
  endif()
  if(NOT zelk_program_rc EQUAL 0)
    set(failures "${failures};${exe} exited with ${zelk_program_rc}: ${zelk_program_error}" PARENT_SCOPE)
  elseif(NOT zelk_program_output MATCHES "<pthread.h> is zelk's"
         OR NOT zelk_program_output MATCHES "threads-consumer: passed")
    set(failures "${failures};${exe} did not pass with zelk's <pthread.h>" PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "|" ";" C_COMPILER_ARGS "${C_COMPILER_ARGS}")
set(PREFIX ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(dll_imports "KERNEL32.dll;msvcrt.dll;zelk.dll")
set(static_imports "KERNEL32.dll;msvcrt.dll;WSOCK32.dll")

zelk_run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(path lib/libpthread.dll.a lib/libpthread.a lib/cmake/Zelk/zelk-threads.cmake
             lib/cmake/Zelk/threads/FindThreads.cmake)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND failures "the installed tree lacks ${path}")
  endif()
endforeach()

# 1. find_package(Threads) with zelk-threads.cmake: zelk's package, no probe.
# 2. find_package(Zelk) first (find-zelk-first.cmake stands for the project's
#    own call), then the project's find_package(Threads).
# 3. The same with the project's own Threads::Threads on Zelk::zelk_static
#    (static-threads-first.cmake): kept, and nothing imports zelk.dll.
# 4. CMake's own FindThreads, zelk's folders in CFLAGS and LDFLAGS as a porter
#    passes them: its -lpthread check finds zelk's libpthread.dll.a.
set(configure_args -S ${CONSUMER_DIR} -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN_FILE)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
foreach(way project-include find-zelk-first static-threads-first flags)
  set(binary_dir ${WORK_DIR}/cmake-${way})
  set(env "")
  set(wanted_libs "${PREFIX}/lib/libzelk.dll.a")
  set(allowed ${dll_imports})
  if(way STREQUAL "project-include")
    set(way_args -DCMAKE_PROJECT_INCLUDE=${PREFIX}/lib/cmake/Zelk/zelk-threads.cmake)
  elseif(way MATCHES "first$")
    set(way_args -DCMAKE_PROJECT_INCLUDE=${CONSUMER_DIR}/${way}.cmake -DCMAKE_PREFIX_PATH=${PREFIX})
    if(way STREQUAL "static-threads-first")
      set(wanted_libs "${PREFIX}/lib/libpthread.a")
      set(allowed ${static_imports})
    endif()
  else()
    set(env ${CMAKE_COMMAND} -E env "CFLAGS=-I${PREFIX}/include" "LDFLAGS=-L${PREFIX}/lib")
    set(way_args "")
    set(wanted_libs "-lpthread")  # CMake's own answer; LDFLAGS makes it zelk's libpthread.dll.a
  endif()
  zelk_run("configuring the threads consumer (${way})"
           ${env} ${CMAKE_COMMAND} ${configure_args} -B ${binary_dir} ${way_args})
  if(NOT zelk_run_output MATCHES "CMAKE_THREAD_LIBS_INIT=([^ \n]*)" OR NOT CMAKE_MATCH_1 STREQUAL wanted_libs)
    list(APPEND failures "find_package(Threads) (${way}) gave CMAKE_THREAD_LIBS_INIT '${CMAKE_MATCH_1}', wanted '${wanted_libs}'")
  endif()
  zelk_run("building the threads consumer (${way})" ${CMAKE_COMMAND} --build ${binary_dir})
  file(GLOB_RECURSE exe ${binary_dir}/threads_consumer.exe)
  zelk_check_program("${exe}" "${allowed}")
endforeach()

# 5. The Makefile with -pthread: the DLL by default (the linker takes
#    libpthread.dll.a before libpthread.a), and the static library with
#    -static, compiled with ZELK_STATIC (libpthread.a brings its WSOCK32
#    imports itself).
if(NOT MAKE)
  list(APPEND failures "no make program was found when the build was configured (install make)")
else()
  list(JOIN C_COMPILER_ARGS " " cc_args)
  foreach(kind dll static)
    set(out_dir ${WORK_DIR}/make-${kind})
    file(MAKE_DIRECTORY ${out_dir})
    if(kind STREQUAL "dll")
      set(make_args "CPPFLAGS=-I${PREFIX}/include" "LDFLAGS=-L${PREFIX}/lib")
      set(allowed ${dll_imports})
    else()
      set(make_args "CPPFLAGS=-I${PREFIX}/include -DZELK_STATIC" "LDFLAGS=-static -L${PREFIX}/lib")
      set(allowed ${static_imports})
    endif()
    zelk_run("make (${kind})" ${MAKE} -C ${CONSUMER_DIR} "CC=${C_COMPILER} ${cc_args}" OUT=${out_dir} ${make_args})
    message(STATUS "make (${kind}):\n${zelk_run_output}")
    zelk_check_program(${out_dir}/threads_consumer.exe "${allowed}")
  endforeach()
endif()

if(failures)
  list(REMOVE_ITEM failures "")
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "FAILED:\n  ${text}")
endif()
message(STATUS "passed")
