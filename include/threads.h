/*
 * zelk: C11 threads (<threads.h>) on the library's POSIX threads.
 *
 * Every call is carried out by the POSIX call of the same purpose, as glibc
 * does: a C11 thread is a library thread, a mutex a pthread_mutex_t, a
 * condition variable a pthread_cond_t, a thread-specific storage key a
 * pthread_key_t. What the POSIX calls return is mapped to the C11 codes:
 * ENOMEM thrd_nomem, EBUSY thrd_busy, ETIMEDOUT thrd_timedout, any other
 * error thrd_error.
 *
 * mtx_t, cnd_t and tss_t are the same types as pthread_mutex_t,
 * pthread_cond_t and pthread_key_t, so an object may be handed to either
 * interface. thrd_t has pthread_t's layout (a record's address and its reuse
 * count) and once_flag pthread_once_t's, each as a type of its own: compare
 * threads with thrd_equal, never with ==.
 *
 * Deadlines (mtx_timedlock, cnd_timedwait) are TIME_UTC times: the wall
 * clock, CLOCK_REALTIME. The C run time (msvcrt) has no timespec_get; this
 * header gives one over clock_gettime when the run time's <time.h> does not.
 *
 * The header also works in C++ (every declaration has C linkage there);
 * thread_local is then the language's own keyword.
 */
#ifndef ZELK_THREADS_H
#define ZELK_THREADS_H

#include <time.h>
/* ZELK_API, clock_gettime, and the routing of a 16-byte struct timespec on x86. */
#include "pthread_time.h"

/* C23 makes thread_local a keyword; C++ has it from C++11. */
#if !defined(__cplusplus) && !defined(thread_local) && \
    (!defined(__STDC_VERSION__) || __STDC_VERSION__ <= 201710L)
#define thread_local _Thread_local
#endif

/* A program built with a 64-bit time_t on x86 passes the 16-byte struct
 * timespec: its calls go to the entry points for that layout. */
#ifdef ZELK_TIMESPEC_64
#define thrd_sleep __thrd_sleep64
#define mtx_timedlock __mtx_timedlock64
#define cnd_timedwait __cnd_timedwait64
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

/* A thread: pthread_t's two words. */
typedef struct {
    void *record;
    unsigned int reuse_count;
} thrd_t;

typedef int (*thrd_start_t)(void *);
typedef void (*tss_dtor_t)(void *);

typedef struct zelk_mutex_t_ *mtx_t;
typedef struct zelk_cond_t_ *cnd_t;
typedef struct zelk_key_t_ *tss_t;

/* pthread_once_t's layout: completed flag, then the queue lock word. */
typedef struct {
    int completed;
    void *queue_tail;
} once_flag;

/* ------------------------------------------------------------ constants */

/* glibc's values. */
enum {
    thrd_success = 0,
    thrd_busy = 1,
    thrd_error = 2,
    thrd_nomem = 3,
    thrd_timedout = 4
};

enum {
    mtx_plain = 0,
    mtx_recursive = 1,
    mtx_timed = 2
};

/* Passes of the destructors at a thread's end (PTHREAD_DESTRUCTOR_ITERATIONS). */
#define TSS_DTOR_ITERATIONS 4

#if defined(__cplusplus) && __cplusplus >= 201103L
#define ONCE_FLAG_INIT {0, nullptr}
#elif defined(__cplusplus) && defined(__GNUG__)
#define ONCE_FLAG_INIT {0, __null}
#else
#define ONCE_FLAG_INIT {0, 0}
#endif

/* ------------------------------------------------------------- threads */

ZELK_API int thrd_create(thrd_t *thr, thrd_start_t func, void *arg);
ZELK_API int thrd_join(thrd_t thr, int *res);
ZELK_API int thrd_detach(thrd_t thr);
ZELK_API void thrd_exit(int res) __attribute__((__noreturn__));
ZELK_API thrd_t thrd_current(void);
ZELK_API int thrd_equal(thrd_t thr0, thrd_t thr1);
/* 0 once the duration has passed (never earlier); -1 if interrupted, which
 * no signal does here; -2 for a duration that is not valid. */
ZELK_API int thrd_sleep(const struct timespec *duration, struct timespec *remaining);
ZELK_API void thrd_yield(void);

/* ------------------------------------------------------------- mutexes */

ZELK_API int mtx_init(mtx_t *mtx, int type);
ZELK_API int mtx_lock(mtx_t *mtx);
ZELK_API int mtx_timedlock(mtx_t *mtx, const struct timespec *ts);
ZELK_API int mtx_trylock(mtx_t *mtx);
ZELK_API int mtx_unlock(mtx_t *mtx);
ZELK_API void mtx_destroy(mtx_t *mtx);

/* -------------------------------------------------- condition variables */

ZELK_API int cnd_init(cnd_t *cond);
ZELK_API int cnd_signal(cnd_t *cond);
ZELK_API int cnd_broadcast(cnd_t *cond);
ZELK_API int cnd_wait(cnd_t *cond, mtx_t *mtx);
ZELK_API int cnd_timedwait(cnd_t *cond, mtx_t *mtx, const struct timespec *ts);
ZELK_API void cnd_destroy(cnd_t *cond);

/* -------------------------------------------- thread-specific storage */

ZELK_API int tss_create(tss_t *key, tss_dtor_t dtor);
ZELK_API void *tss_get(tss_t key);
ZELK_API int tss_set(tss_t key, void *val);
ZELK_API void tss_delete(tss_t key);

/* ----------------------------------------------- one-time initialisation */

ZELK_API void call_once(once_flag *flag, void (*func)(void));

/* --------------------------------------------------------- TIME_UTC */

/* The run time's timespec_get and TIME_UTC come with the universal C run
 * time only; with msvcrt they are given here: TIME_UTC reads CLOCK_REALTIME. */
#if !defined(TIME_UTC) && !defined(_UCRT)
#define TIME_UTC 1
static __inline__ int timespec_get(struct timespec *zelk_ts, int zelk_base) {
    if (zelk_base != TIME_UTC || clock_gettime(CLOCK_REALTIME, zelk_ts) != 0) return 0;
    return zelk_base;
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZELK_THREADS_H */
