/*
 * zelk: clocks, sleeps and the two layouts of struct timespec.
 *
 * The C run time's <time.h> includes this header by name at its end, once
 * struct timespec is defined; <pthread.h> includes it as well. Either way a
 * program that calls clock_gettime or nanosleep binds to zelk.
 *
 * struct timespec has two layouts on 32-bit Windows: 8 bytes with the run
 * time's default 32-bit time_t (_USE_32BIT_TIME_T), 16 bytes when a program
 * asks for a 64-bit time_t (for example with __MINGW_USE_VC2005_COMPAT). The
 * library exports an entry point for each: the plain name takes the layout
 * the library itself is built with (8 bytes on x86, 16 on x64), and the name
 * with a leading "__" and a trailing "64" takes the 16-byte one. A program
 * built with a 64-bit time_t on x86 is routed to the second by the macros
 * below, so every call that takes a struct timespec reads it as the caller
 * wrote it. On x64 both names are one layout and nothing is routed.
 */
#ifndef ZELK_PTHREAD_TIME_H
#define ZELK_PTHREAD_TIME_H

#include <time.h>
#include <sys/types.h>

/* The one definition of ZELK_API: every other header of ours includes this one. */
#ifndef ZELK_API
#if defined(ZELK_STATIC)
#define ZELK_API
#elif defined(ZELK_BUILD_DLL)
#define ZELK_API __declspec(dllexport)
#else
#define ZELK_API __declspec(dllimport)
#endif
#endif

/* ----------------------------------------------- the layout of timespec */

#if !defined(_WIN64) && !defined(_USE_32BIT_TIME_T)
/* A 64-bit time_t on x86: struct timespec is 16 bytes. */
#define ZELK_TIMESPEC_64 1
#endif

#ifdef ZELK_TIMESPEC_64
#define clock_gettime __clock_gettime64
#define clock_settime __clock_settime64
#define clock_getres __clock_getres64
#define clock_nanosleep __clock_nanosleep64
#define nanosleep __nanosleep64
/* <pthread.h> and <semaphore.h> */
#define pthread_delay_np __pthread_delay_np64
#define pthread_mutex_timedlock __pthread_mutex_timedlock64
#define pthread_mutex_clocklock __pthread_mutex_clocklock64
#define pthread_rwlock_timedrdlock __pthread_rwlock_timedrdlock64
#define pthread_rwlock_timedwrlock __pthread_rwlock_timedwrlock64
#define pthread_rwlock_clockrdlock __pthread_rwlock_clockrdlock64
#define pthread_rwlock_clockwrlock __pthread_rwlock_clockwrlock64
#define pthread_cond_timedwait __pthread_cond_timedwait64
#define pthread_cond_clockwait __pthread_cond_clockwait64
#define sem_timedwait __sem_timedwait64
#define sem_clockwait __sem_clockwait64
#define pthread_timedjoin_np __pthread_timedjoin_np64
#define pthread_clockjoin_np __pthread_clockjoin_np64
#endif

/* ------------------------------------------------------------- clocks */

#ifndef ZELK_CLOCKID_T_DEFINED
#define ZELK_CLOCKID_T_DEFINED
typedef int clockid_t;
#endif

/* The wall clock: seconds since 1970-01-01 UTC. */
#define CLOCK_REALTIME 0
/* Time since an unspecified start; never goes back, unaffected by clock changes. */
#define CLOCK_MONOTONIC 1
/* CPU time of the whole process, and of the calling thread. */
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3

/* clock_nanosleep: the request is an absolute time on the clock. */
#define TIMER_ABSTIME 1

#ifdef __cplusplus
extern "C" {
#endif

ZELK_API int clock_gettime(clockid_t clock_id, struct timespec *now);
ZELK_API int clock_getres(clockid_t clock_id, struct timespec *resolution);
/* No clock can be set through the library: EPERM for a valid request. */
ZELK_API int clock_settime(clockid_t clock_id, const struct timespec *value);
/* pid 0 or the caller's own process id: CLOCK_PROCESS_CPUTIME_ID. */
ZELK_API int clock_getcpuclockid(pid_t pid, clockid_t *clock_id);

/* Cancellation points. No signal interrupts them, so they never end early and
 * remain is never written. */
ZELK_API int nanosleep(const struct timespec *request, struct timespec *remain);
ZELK_API int clock_nanosleep(clockid_t clock_id, int flags, const struct timespec *request,
                             struct timespec *remain);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PTHREAD_TIME_H */
