/*
 * zelk: the option macros of <unistd.h> for what the library carries.
 *
 * The C run time's <unistd.h> includes this header by name at its end;
 * <pthread.h> includes it as well. Each macro is defined exactly when the
 * library carries out the whole option. Other options keep their own blocks.
 */
#ifndef ZELK_PTHREAD_UNISTD_H
#define ZELK_PTHREAD_UNISTD_H

/* ------------------------------------------------- clocks and timeouts */

/* CLOCK_MONOTONIC, for clock_gettime, clock_getres and clock_nanosleep. */
#define _POSIX_MONOTONIC_CLOCK 200809L
/* clock_nanosleep, pthread_condattr_setclock and pthread_condattr_getclock. */
#define _POSIX_CLOCK_SELECTION 200809L
/* The process CPU-time clock and clock_getcpuclockid. */
#define _POSIX_CPUTIME 200809L
/* Thread CPU-time clocks and pthread_getcpuclockid. */
#define _POSIX_THREAD_CPUTIME 200809L
/* pthread_mutex_timedlock, the timed read-write locks and sem_timedwait. */
#define _POSIX_TIMEOUTS 200809L
/* _POSIX_TIMERS is not defined: its per-process timers (timer_create and the
 * rest) are not carried, though its clock functions and nanosleep are. */

#endif /* ZELK_PTHREAD_UNISTD_H */
