/*
 * C11 threads (<threads.h>): each call is the POSIX call of the same purpose,
 * with its error number mapped to a C11 result code.
 *
 * A C11 thread is a library thread whose start routine is
 * zelk_c11_thread_start: it calls the caller's int (*)(void *) and returns its
 * int as the thread's pointer-sized value, which thrd_join turns back into an
 * int. thrd_exit leaves through pthread_exit with the same conversion, so a
 * thread's result reads the same whichever way it ended.
 *
 * No lock of its own is taken here; each POSIX call takes what it takes.
 *
 * In the checked build the mutex and condition calls carry the hooks of the
 * POSIX calls they make: the checker passes over calls from inside the
 * library, so without them a C11 program's locks and waits would go unseen.
 * The inner POSIX call is then the library's own and is not checked twice.
 */
#include "check/check.h"
#include "core/internal.h"
#include "core/time64.h"

#include <threads.h>

extern "C" {
ZELK_API int __thrd_sleep64(const struct _timespec64 *duration, struct _timespec64 *remaining);
ZELK_API int __mtx_timedlock64(mtx_t *mtx, const struct _timespec64 *ts);
ZELK_API int __cnd_timedwait64(cnd_t *cond, mtx_t *mtx, const struct _timespec64 *ts);
}

// The C11 objects are the POSIX ones, or have their layouts.
static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t has pthread_t's layout");
static_assert(offsetof(thrd_t, record) == offsetof(pthread_t, record) &&
                  offsetof(thrd_t, reuse_count) == offsetof(pthread_t, reuse_count),
              "thrd_t has pthread_t's fields");
static_assert(sizeof(once_flag) == sizeof(pthread_once_t) &&
                  offsetof(once_flag, completed) == offsetof(pthread_once_t, completed) &&
                  offsetof(once_flag, queue_tail) == offsetof(pthread_once_t, queue_tail),
              "once_flag has pthread_once_t's layout");
static_assert(TSS_DTOR_ITERATIONS == PTHREAD_DESTRUCTOR_ITERATIONS, "one count of destructor passes");

namespace {

// The caller's start routine and its argument, handed to the new thread, which
// frees them before it calls the routine (the routine may leave by thrd_exit).
struct zelk_c11_start_t {
    thrd_start_t func;
    void *arg;
};

// A C11 result as a thread's value, and back. Every int survives the trip.
inline void *zelk_c11_value(int result) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}
inline int zelk_c11_result(void *value) {
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

// ENOMEM thrd_nomem, EBUSY thrd_busy, ETIMEDOUT thrd_timedout, any other
// error thrd_error (glibc's mapping).
inline int zelk_c11_code(int error) {
    switch (error) {
    case 0:
        return thrd_success;
    case ENOMEM:
        return thrd_nomem;
    case EBUSY:
        return thrd_busy;
    case ETIMEDOUT:
        return thrd_timedout;
    default:
        return thrd_error;
    }
}

// thrd_sleep's results: 0, -1 if a signal interrupted the sleep (none does
// here), -2 for any other failure.
inline int zelk_c11_sleep_code(int error) {
    if (error == 0) return 0;
    return error == EINTR ? -1 : -2;
}

inline pthread_t zelk_pthread_of(thrd_t thr) {
    pthread_t thread;
    thread.record = thr.record;
    thread.reuse_count = thr.reuse_count;
    return thread;
}

inline thrd_t zelk_thrd_of(pthread_t thread) {
    thrd_t thr;
    thr.record = thread.record;
    thr.reuse_count = thread.reuse_count;
    return thr;
}

// No object with a destructor lives in this frame: thrd_exit and a cancel
// leave it with longjmp.
void *zelk_c11_thread_start(void *start) {
    zelk_c11_start_t *params = static_cast<zelk_c11_start_t *>(start);
    thrd_start_t func = params->func;
    void *arg = params->arg;
    zelk_os_free(params);
    return zelk_c11_value(func(arg));
}

}  // namespace

extern "C" {

// ------------------------------------------------------------- threads

int thrd_create(thrd_t *thr, thrd_start_t func, void *arg) {
    if (!thr || !func) return thrd_error;
    zelk_c11_start_t *params =
        static_cast<zelk_c11_start_t *>(zelk_os_malloc(sizeof(zelk_c11_start_t)));
    if (!params) return thrd_nomem;
    params->func = func;
    params->arg = arg;
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, zelk_c11_thread_start, params);
    if (error != 0) {
        zelk_os_free(params);  // the thread was never started
        return zelk_c11_code(error);
    }
    *thr = zelk_thrd_of(thread);
    return thrd_success;
}

int thrd_join(thrd_t thr, int *res) {
    void *value = nullptr;
    int error = pthread_join(zelk_pthread_of(thr), &value);
    if (error != 0) return zelk_c11_code(error);
    if (res) *res = zelk_c11_result(value);
    return thrd_success;
}

int thrd_detach(thrd_t thr) { return zelk_c11_code(pthread_detach(zelk_pthread_of(thr))); }

// The main thread's thrd_exit ends the process with status 0 once the last
// other thread has ended, as pthread_exit does.
void thrd_exit(int res) { pthread_exit(zelk_c11_value(res)); }

thrd_t thrd_current(void) { return zelk_thrd_of(pthread_self()); }

int thrd_equal(thrd_t thr0, thrd_t thr1) {
    return pthread_equal(zelk_pthread_of(thr0), zelk_pthread_of(thr1));
}

// A relative sleep, measured on the monotonic clock (clock_nanosleep).
int thrd_sleep(const struct timespec *duration, struct timespec *remaining) {
    return zelk_c11_sleep_code(clock_nanosleep(CLOCK_REALTIME, 0, duration, remaining));
}

int __thrd_sleep64(const struct _timespec64 *duration, struct _timespec64 *remaining) {
    return zelk_c11_sleep_code(__clock_nanosleep64(CLOCK_REALTIME, 0, duration, remaining));
}

void thrd_yield(void) { (void)sched_yield(); }

// ------------------------------------------------------------- mutexes

// mtx_plain and mtx_timed make a normal mutex, either with mtx_recursive a
// recursive one; any other type is refused. Every kind takes a timed lock.
int mtx_init(mtx_t *mtx, int type) {
    if (!mtx) return thrd_error;
    switch (type) {
    case mtx_plain:
    case mtx_timed:
        return zelk_c11_code(ZELK_CHECKED_CREATED(ZELK_CHECK_MUTEX, mtx, pthread_mutex_init(mtx, nullptr)));
    case mtx_plain | mtx_recursive:
    case mtx_timed | mtx_recursive:
        break;
    default:
        return thrd_error;
    }
    pthread_mutexattr_t attr;
    int error = pthread_mutexattr_init(&attr);
    if (error != 0) return zelk_c11_code(error);
    error = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = ZELK_CHECKED_CREATED(ZELK_CHECK_MUTEX, mtx, pthread_mutex_init(mtx, &attr));
    (void)pthread_mutexattr_destroy(&attr);
    return zelk_c11_code(error);
}

int mtx_lock(mtx_t *mtx) {
    return zelk_c11_code(ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_BLOCK, mtx,
                                           pthread_mutex_lock(mtx)));
}

int mtx_timedlock(mtx_t *mtx, const struct timespec *ts) {
    return zelk_c11_code(ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mtx,
                                           pthread_mutex_timedlock(mtx, ts)));
}

int __mtx_timedlock64(mtx_t *mtx, const struct _timespec64 *ts) {
    return zelk_c11_code(ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mtx,
                                           __pthread_mutex_timedlock64(mtx, ts)));
}

int mtx_trylock(mtx_t *mtx) {
    return zelk_c11_code(ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TRY, mtx,
                                           pthread_mutex_trylock(mtx)));
}

int mtx_unlock(mtx_t *mtx) {
    ZELK_CHECK_UNLOCK(ZELK_CHECK_MUTEX, mtx);
    return zelk_c11_code(pthread_mutex_unlock(mtx));
}

void mtx_destroy(mtx_t *mtx) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_MUTEX, mtx);
    (void)pthread_mutex_destroy(mtx);
}

// ------------------------------------------------- condition variables

// Deadlines are TIME_UTC: the condition's default clock, CLOCK_REALTIME.
int cnd_init(cnd_t *cond) { return zelk_c11_code(pthread_cond_init(cond, nullptr)); }

int cnd_signal(cnd_t *cond) { return zelk_c11_code(pthread_cond_signal(cond)); }

int cnd_broadcast(cnd_t *cond) { return zelk_c11_code(pthread_cond_broadcast(cond)); }

int cnd_wait(cnd_t *cond, mtx_t *mtx) {
    return zelk_c11_code(ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mtx, pthread_cond_wait(cond, mtx)));
}

int cnd_timedwait(cnd_t *cond, mtx_t *mtx, const struct timespec *ts) {
    return zelk_c11_code(
        ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mtx, pthread_cond_timedwait(cond, mtx, ts)));
}

int __cnd_timedwait64(cnd_t *cond, mtx_t *mtx, const struct _timespec64 *ts) {
    return zelk_c11_code(
        ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mtx, __pthread_cond_timedwait64(cond, mtx, ts)));
}

void cnd_destroy(cnd_t *cond) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_COND, cond);
    (void)pthread_cond_destroy(cond);
}

// --------------------------------------------- thread-specific storage

int tss_create(tss_t *key, tss_dtor_t dtor) { return zelk_c11_code(pthread_key_create(key, dtor)); }

void *tss_get(tss_t key) { return pthread_getspecific(key); }

int tss_set(tss_t key, void *val) { return zelk_c11_code(pthread_setspecific(key, val)); }

void tss_delete(tss_t key) { (void)pthread_key_delete(key); }

// ---------------------------------------------- one-time initialisation

void call_once(once_flag *flag, void (*func)(void)) {
    (void)pthread_once(reinterpret_cast<pthread_once_t *>(flag), func);
}

}  // extern "C"
