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

/* ------------------------------------- threads, stacks, locks, barriers */

#define _POSIX_THREADS 200809L
#define _POSIX_THREAD_ATTR_STACKSIZE 200809L
/* A thread runs on a stack of the caller's (pthread_attr_setstack) on x64
 * only; on x86 pthread_create refuses one with ENOTSUP. */
#ifdef _WIN64
#define _POSIX_THREAD_ATTR_STACKADDR 200809L
#endif
#define _POSIX_BARRIERS 200809L
#define _POSIX_SPIN_LOCKS 200809L
#define _POSIX_READER_WRITER_LOCKS 200809L
/* Not defined, not carried out: _POSIX_PRIORITY_SCHEDULING and
 * _POSIX_THREAD_PRIORITY_SCHEDULING (no SCHED_FIFO or SCHED_RR; the sched_
 * calls take SCHED_OTHER only), _POSIX_THREAD_PRIO_INHERIT and _PROTECT,
 * _POSIX_THREAD_PROCESS_SHARED, _POSIX_THREAD_SAFE_FUNCTIONS (the C run time
 * lacks most _r functions and flockfile). */

/* --------------------------------------- semaphores and robust mutexes */

/* sem_init and the sem_ operations, and named semaphores (sem_open,
 * sem_close, sem_unlink) shared by the processes of one session. */
#define _POSIX_SEMAPHORES 200809L
/* Robust mutexes with the PTHREAD_PRIO_NONE protocol, within one process.
 * _POSIX_THREAD_ROBUST_PRIO_INHERIT is not defined: priority inheritance is
 * not carried out. */
#define _POSIX_THREAD_ROBUST_PRIO_NONE 200809L

#endif /* ZELK_PTHREAD_UNISTD_H */
