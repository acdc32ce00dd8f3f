/*
 * Compiled, never run: proves that the public headers build cleanly under
 * -Werror and the strict warnings of extra.cmake (-Wold-style-cast,
 * -Wconversion, -Wshadow, -Wcast-qual...) in every language standard the
 * build checks, whatever system headers come before or after them, that
 * every macro of theirs compiles as cleanly where a program expands it, and
 * that the error numbers the library returns survive every include order.
 * The code here is itself written as a careful program would write it, so
 * that a warning can only come from a header.
 *
 * ZELK_HEADER_ORDER picks the include order (see the table in extra.cmake).
 * The same file is compiled as C and, through header_check.cpp, as C++.
 */
#ifndef ZELK_HEADER_ORDER
#define ZELK_HEADER_ORDER 1
#endif

#if ZELK_HEADER_ORDER == 1
/* Ours alone, pthread.h first. */
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#elif ZELK_HEADER_ORDER == 2
/* Ours alone, the forwarding headers first. */
#include <semaphore.h>
#include <sched.h>
#include <pthread.h>
#elif ZELK_HEADER_ORDER == 3
/* System headers first: <errno.h> has already set its own ETIMEDOUT. */
#include <windows.h>
#include <time.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#elif ZELK_HEADER_ORDER == 4
/* System headers after ours: their guarded definitions must change nothing. */
#include <sched.h>
#include <pthread.h>
#include <semaphore.h>
#include <windows.h>
#include <time.h>
#include <errno.h>
#elif ZELK_HEADER_ORDER == 5
/* Windows Sockets 2 after ours: it has error macros of its own. */
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <winsock2.h>
#include <windows.h>
#include <errno.h>
#elif ZELK_HEADER_ORDER == 6
/* Windows Sockets 1 after ours. */
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <winsock.h>
#include <errno.h>
#elif ZELK_HEADER_ORDER == 7
/* Windows Sockets 2 and the C run time before ours. */
#include <winsock2.h>
#include <windows.h>
#include <errno.h>
#include <time.h>
#include <semaphore.h>
#include <pthread.h>
#include <sched.h>
#elif ZELK_HEADER_ORDER == 8
/* The C run time's <time.h> first: it includes our pthread_time.h. */
#include <time.h>
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#elif ZELK_HEADER_ORDER == 9
/* <unistd.h>, <signal.h> and <time.h> before ours. */
#include <unistd.h>
#include <signal.h>
#include <time.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#elif ZELK_HEADER_ORDER == 10
/* Ours first, then <signal.h>, <unistd.h>, <windows.h> and <time.h>. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <windows.h>
#include <time.h>
#include <semaphore.h>
#include <sched.h>
#elif ZELK_HEADER_ORDER == 11
/* <windows.h> and <signal.h>, ours, then <unistd.h> and <time.h>. */
#include <windows.h>
#include <signal.h>
#include <semaphore.h>
#include <pthread.h>
#include <unistd.h>
#include <time.h>
#include <sched.h>
#elif ZELK_HEADER_ORDER == 12
/* No threads header at all: the clocks come with <time.h>, the option
 * macros with <unistd.h>. */
#include <signal.h>
#include <unistd.h>
#include <time.h>
#elif ZELK_HEADER_ORDER == 13
/* C11 threads alone, as a C11 program includes them. */
#include <threads.h>
#elif ZELK_HEADER_ORDER == 14
/* System headers, then C11 threads, then the POSIX ones. */
#include <windows.h>
#include <time.h>
#include <errno.h>
#include <threads.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#elif ZELK_HEADER_ORDER == 15
/* The POSIX headers, then C11 threads, then <signal.h> and <unistd.h>. */
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <threads.h>
#include <signal.h>
#include <unistd.h>
#else
#error "unknown ZELK_HEADER_ORDER"
#endif

/* The run time's headers include these by name: they must have found ours. */
#ifndef ZELK_PTHREAD_TIME_H
#error "<time.h> did not include zelk's pthread_time.h"
#endif
#if defined(_UNISTD_H) && !defined(ZELK_PTHREAD_UNISTD_H)
#error "<unistd.h> did not include zelk's pthread_unistd.h"
#endif
#if defined(_INC_SIGNAL) && !defined(ZELK_PTHREAD_SIGNAL_H)
#error "<signal.h> did not include zelk's pthread_signal.h"
#endif

/* The layout of struct timespec, and the routing of 16-byte deadlines to the
 * library's entry points for them. */
#if defined(_WIN64) || defined(ZELK_HEADER_TIME64)
#define ZELK_EXPECTED_TIMESPEC 16
#else
#define ZELK_EXPECTED_TIMESPEC 8
#endif
/* No POSIX threads header in orders 12 and 13. */
#if ZELK_HEADER_ORDER == 12 || ZELK_HEADER_ORDER == 13
#define ZELK_HEADER_NO_PTHREAD 1
#endif

#if defined(ZELK_HEADER_TIME64) && !defined(_WIN64)
#if !defined(ZELK_TIMESPEC_64) || !defined(clock_gettime) || !defined(nanosleep)
#error "a 16-byte struct timespec on x86 is not routed to the library's 64-bit entry points"
#endif
#if !defined(pthread_mutex_timedlock) || !defined(pthread_cond_timedwait) || \
    !defined(sem_timedwait) || !defined(pthread_rwlock_timedwrlock) || !defined(pthread_delay_np) || \
    !defined(pthread_cond_clockwait) || !defined(pthread_timedjoin_np)
#error "a 16-byte struct timespec on x86 is not routed for the timed waits"
#endif
#if defined(ZELK_THREADS_H) && \
    (!defined(thrd_sleep) || !defined(mtx_timedlock) || !defined(cnd_timedwait))
#error "a 16-byte struct timespec on x86 is not routed for the C11 calls"
#endif
#elif defined(ZELK_TIMESPEC_64) || defined(clock_gettime)
#error "the library's own layout of struct timespec is routed"
#endif

typedef char zelk_check_timespec_layout[sizeof(struct timespec) == ZELK_EXPECTED_TIMESPEC ? 1 : -1];

/* The clock functions and constants, wherever they came from. */
#if !defined(CLOCK_REALTIME) || !defined(CLOCK_MONOTONIC) || !defined(TIMER_ABSTIME) || \
    !defined(CLOCK_PROCESS_CPUTIME_ID) || !defined(CLOCK_THREAD_CPUTIME_ID)
#error "the clock ids are not defined"
#endif
int zelk_header_check_clocks(void);
int zelk_header_check_clocks(void)
{
    struct timespec now;
    struct timespec step;
    struct timespec remain;
    clockid_t process_clock;
    int rc = clock_gettime(CLOCK_MONOTONIC, &now);
    rc |= clock_getres(CLOCK_REALTIME, &step);
    rc |= clock_getcpuclockid(0, &process_clock);
    rc |= nanosleep(&step, &remain);
    rc |= clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &now, &remain);
    rc |= clock_settime(process_clock, &now);
    return rc;
}

#if defined(_UNISTD_H) || !defined(ZELK_HEADER_NO_PTHREAD)
#if _POSIX_MONOTONIC_CLOCK != 200809L || _POSIX_CLOCK_SELECTION != 200809L || \
    _POSIX_TIMEOUTS != 200809L || _POSIX_CPUTIME != 200809L || _POSIX_THREAD_CPUTIME != 200809L
#error "the clock and timeout option macros are not defined"
#endif
#ifdef _POSIX_TIMERS
#error "_POSIX_TIMERS is claimed, but timer_create is not carried"
#endif
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZELK_SIGNAL_NULL nullptr
#elif defined(__cplusplus)
#define ZELK_SIGNAL_NULL __null
#else
#define ZELK_SIGNAL_NULL ((sigset_t *)0)
#endif

/* What <signal.h> carries for threads, wherever it came from: the mask
 * calls, the set operations and the waits, as a program uses them. */
#ifdef _INC_SIGNAL
#if SIG_BLOCK != 0 || SIG_UNBLOCK != 1 || SIG_SETMASK != 2
#error "the mask operations are not glibc's values"
#endif
#if !defined(SIGUSR1) || !defined(SIGUSR2) || !defined(SI_USER) || !defined(SI_KERNEL)
#error "the user signals and the codes of siginfo_t are not defined"
#endif
#ifdef _POSIX_REALTIME_SIGNALS
#error "_POSIX_REALTIME_SIGNALS is claimed, but realtime signals are not carried"
#endif
#if defined(ZELK_HEADER_TIME64) && !defined(_WIN64) && !defined(sigtimedwait)
#error "a 16-byte struct timespec on x86 is not routed for sigtimedwait"
#endif
int zelk_header_check_signals(const struct timespec *timeout);
int zelk_header_check_signals(const struct timespec *timeout)
{
    sigset_t blocked;
    sigset_t old;
    sigset_t pending;
    siginfo_t info;
    int sig = 0;
    int rc = sigemptyset(&blocked);
    rc |= sigfillset(&old);
    rc |= sigaddset(&blocked, SIGINT);
    rc |= sigaddset(&blocked, SIGUSR1);
    rc |= sigdelset(&old, SIGTERM);
    rc |= pthread_sigmask(SIG_BLOCK, &blocked, &old);
    rc |= sigprocmask(SIG_SETMASK, &old, ZELK_SIGNAL_NULL);
    rc |= sigpending(&pending);
    rc |= sigwait(&blocked, &sig);
    if (sigismember(&pending, SIGINT) == 1)
        rc |= sigwaitinfo(&blocked, &info);
    rc |= sigtimedwait(&blocked, &info, timeout);
    if (info.si_code == SI_USER || info.si_code == SI_KERNEL)
        rc |= info.si_signo + info.si_value.sival_int;
    return rc + sig;
}
#endif

#ifndef ZELK_HEADER_NO_PTHREAD

/* The headers in use must be the library's, not another threads library's. */
#ifndef ZELK_PTHREAD_H
#error "<pthread.h> is not zelk's: include/ must come first on the include path"
#endif
#ifndef ZELK_SCHED_H
#error "<sched.h> is not zelk's: include/ must come first on the include path"
#endif
#ifndef ZELK_SEMAPHORE_H
#error "<semaphore.h> is not zelk's: include/ must come first on the include path"
#endif

/* Compile-time checks that work from C89 and C++98 up: a negative array size
 * is an error everywhere. */
#define ZELK_CHECK(name, cond) typedef char zelk_check_##name[(cond) ? 1 : -1]

ZELK_CHECK(etimedout, ETIMEDOUT == 10060);
ZELK_CHECK(enotsup, ENOTSUP == 48);
ZELK_CHECK(edeadlk, EDEADLK == 36);
ZELK_CHECK(enosys, ENOSYS == 40);
ZELK_CHECK(ebusy, EBUSY == 16);
ZELK_CHECK(pthread_t_two_words, sizeof(pthread_t) == 2 * sizeof(void *));
ZELK_CHECK(mutex_one_word, sizeof(pthread_mutex_t) == sizeof(void *));
ZELK_CHECK(sem_one_word, sizeof(sem_t) == sizeof(void *));
ZELK_CHECK(stack_min, PTHREAD_STACK_MIN == 65536);
ZELK_CHECK(cpu_set_bits, sizeof(cpu_set_t) * 8 == CPU_SETSIZE);
#if _POSIX_THREADS != 200809L || _POSIX_BARRIERS != 200809L || _POSIX_SPIN_LOCKS != 200809L || \
    _POSIX_READER_WRITER_LOCKS != 200809L || _POSIX_THREAD_ATTR_STACKSIZE != 200809L
#error "the option macros are the library's"
#endif
#if defined(_POSIX_THREAD_ATTR_STACKADDR) != defined(_WIN64)
#error "threads run on a stack of the caller's on x64 only"
#endif
#if _POSIX_SEMAPHORES != 200809L || _POSIX_THREAD_ROBUST_PRIO_NONE != 200809L
#error "semaphores and robust mutexes are carried out"
#endif
#ifdef _POSIX_THREAD_ROBUST_PRIO_INHERIT
#error "robust priority-inheritance mutexes are not carried out"
#endif
#if defined(_POSIX_PRIORITY_SCHEDULING) || defined(_POSIX_THREAD_PRIORITY_SCHEDULING)
#error "SCHED_FIFO and SCHED_RR are not carried out"
#endif
ZELK_CHECK(keys_max, PTHREAD_KEYS_MAX == 1024);

#if (defined(__cplusplus) && __cplusplus >= 201103L)
static_assert(ETIMEDOUT == 10060, "ETIMEDOUT is the library's value");
static_assert(ENOTSUP == 48, "ENOTSUP is the library's value");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(ETIMEDOUT == 10060, "ETIMEDOUT is the library's value");
_Static_assert(ENOTSUP == 48, "ENOTSUP is the library's value");
#endif

/* Every static initialiser, at file scope, as programs use them. */
static pthread_mutex_t normal_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t recursive_mutex = ZELK_RECURSIVE_MUTEX_INITIALIZER;
static pthread_mutex_t errorcheck_mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_spinlock_t spin = ZELK_SPINLOCK_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void release_mutex(void *arg)
{
#ifdef __cplusplus
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(arg));
#else
    pthread_mutex_unlock((pthread_mutex_t *)arg);
#endif
}

static void init_once(void)
{
}

/* The cleanup macros must pair up in one scope and accept a declaration-free
 * body (C89 allows declarations only at the start of a block). */
int zelk_header_check_use(const struct timespec *deadline);
int zelk_header_check_use(const struct timespec *deadline)
{
    int rc = 0;
    struct sched_param param;
    sem_t sem;
    cpu_set_t cpus;
    void *status;
    pthread_t self = pthread_self();

    param.sched_priority = sched_get_priority_min(SCHED_OTHER);
    rc |= pthread_once(&once, init_once);
    rc |= pthread_mutex_lock(&normal_mutex);
    pthread_cleanup_push(release_mutex, &normal_mutex);
    rc |= pthread_cond_timedwait(&cond, &normal_mutex, deadline);
    pthread_cleanup_pop(1);

    pthread_cleanup_push(release_mutex, &recursive_mutex);
    rc |= pthread_mutex_lock(&recursive_mutex);
    pthread_cleanup_pop(1);

    rc |= pthread_mutex_trylock(&errorcheck_mutex);
    rc |= pthread_rwlock_rdlock(&rwlock);
    rc |= pthread_spin_lock(&spin);
    rc |= pthread_setschedparam(self, SCHED_OTHER, &param);
    rc |= sem_init(&sem, 0, 1);
    rc |= sem_timedwait(&sem, deadline);
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    CPU_CLR(1, &cpus);
    if (CPU_ISSET(0, &cpus) && CPU_COUNT(&cpus) == 1)
        rc |= pthread_setaffinity_np(self, sizeof cpus, &cpus);
    rc |= sem_clockwait(&sem, CLOCK_MONOTONIC, deadline);
    rc |= pthread_mutex_clocklock(&normal_mutex, CLOCK_MONOTONIC, deadline);
    rc |= pthread_mutex_timedlock(&normal_mutex, deadline);
    rc |= pthread_cond_clockwait(&cond, &normal_mutex, CLOCK_REALTIME, deadline);
    rc |= pthread_rwlock_timedwrlock(&rwlock, deadline);
    rc |= pthread_rwlock_clockrdlock(&rwlock, CLOCK_MONOTONIC, deadline);
    rc |= pthread_rwlock_clockwrlock(&rwlock, CLOCK_REALTIME, deadline);
    rc |= pthread_tryjoin_np(self, &status);
    rc |= pthread_timedjoin_np(self, &status, deadline);
    rc |= pthread_clockjoin_np(self, &status, CLOCK_MONOTONIC, deadline);
    rc |= pthread_delay_np(deadline);
    {
        pthread_condattr_t attr;
        clockid_t clock;
        rc |= pthread_condattr_init(&attr);
        rc |= pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        rc |= pthread_condattr_getclock(&attr, &clock);
        rc |= pthread_getcpuclockid(self, &clock);
    }
    if (rc == ETIMEDOUT || rc == ENOTSUP)
        rc = 0;
    return rc + pthread_equal(self, pthread_self());
}

/* Every macro with arguments, expanded as programs write them: the cleanup
 * macros nested (the inner names hide the outer ones on purpose), the set
 * macros with an int, an unsigned and a size_t processor number and with a
 * set read through a pointer to const, the sets of any size and the
 * pointer-valued constants. */
static void note_cleanup(void *arg)
{
#ifdef __cplusplus
    *static_cast<int *>(arg) += 1;
#else
    *(int *)arg += 1;
#endif
}

int zelk_header_check_macros(int cpu, unsigned int ucpu, size_t zcpu, int execute);
int zelk_header_check_macros(int cpu, unsigned int ucpu, size_t zcpu, int execute)
{
    int rc = 0;
    int handled = 0;
    size_t size;
    cpu_set_t a;
    cpu_set_t b;
    cpu_set_t result;
    const cpu_set_t *read_only = &a;
    cpu_set_t *sized;
    sem_t *named;
    void *status = PTHREAD_CANCELED;

    pthread_cleanup_push(note_cleanup, &handled);
    pthread_cleanup_push(note_cleanup, &handled);
    pthread_cleanup_push(release_mutex, &normal_mutex);
    rc |= pthread_mutex_lock(&normal_mutex);
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(execute);
    pthread_cleanup_pop(0);

    CPU_ZERO(&a);
    CPU_ZERO(&b);
    CPU_SET(cpu, &a);
    CPU_SET(ucpu, &a);
    CPU_SET(zcpu, &b);
    CPU_SET(2, &b);
    CPU_CLR(cpu, &b);
    CPU_CLR(ucpu, &b);
    CPU_CLR(zcpu, &a);
    rc += CPU_ISSET(cpu, read_only) + CPU_ISSET(ucpu, &a) + CPU_ISSET(zcpu, read_only);
    rc += CPU_ISSET(3, &b) + CPU_COUNT(read_only) + CPU_COUNT(&b);
    rc += CPU_EQUAL(read_only, &b) + CPU_EQUAL(&a, &b);
    CPU_AND(&result, read_only, &b);
    CPU_OR(&result, &a, read_only);
    CPU_XOR(&result, &result, &b);

    size = CPU_ALLOC_SIZE(cpu) + CPU_ALLOC_SIZE(ucpu) + CPU_ALLOC_SIZE(zcpu) + CPU_ALLOC_SIZE(2048);
    sized = CPU_ALLOC(cpu);
    CPU_FREE(sized);
    sized = CPU_ALLOC(zcpu);
    CPU_FREE(sized);
    sized = CPU_ALLOC(2048);
    if (sized) {
        CPU_ZERO_S(size, sized);
        CPU_SET_S(cpu, size, sized);
        CPU_SET_S(ucpu, size, sized);
        CPU_SET_S(zcpu, size, sized);
        CPU_CLR_S(cpu, size, sized);
        rc += CPU_ISSET_S(zcpu, size, sized) + CPU_COUNT_S(size, sized);
        rc += CPU_EQUAL_S(size, sized, read_only);
        CPU_AND_S(size, sized, sized, read_only);
        CPU_OR_S(size, sized, sized, sized);
        CPU_XOR_S(size, sized, read_only, sized);
        rc |= sched_getaffinity(0, size, sized);
        CPU_FREE(sized);
    }

    named = sem_open("/zelk-header-check", O_CREAT | O_EXCL, 0600, 1u);
    if (named == SEM_FAILED)
        rc |= 1;
    if (status == PTHREAD_CANCELED)
        rc |= 2;
    return rc + handled + PTHREAD_BARRIER_SERIAL_THREAD;
}

#endif /* ZELK_HEADER_NO_PTHREAD */

/* ------------------------------------------------------------ C11 threads */

#if ZELK_HEADER_ORDER >= 13
#ifndef ZELK_THREADS_H
#error "<threads.h> is not zelk's: include/ must come first on the include path"
#endif

/* thread_local is a macro in C before C23, and C++'s own keyword. */
#if defined(__cplusplus) && defined(thread_local)
#error "<threads.h> defines thread_local in C++, where it is a keyword"
#endif
#if !defined(__cplusplus) && !defined(thread_local)
#error "<threads.h> does not define thread_local for C"
#endif
#if !defined(TIME_UTC) || TSS_DTOR_ITERATIONS != 4
#error "TIME_UTC or TSS_DTOR_ITERATIONS is missing"
#endif

#define ZELK_C11_CHECK(name, cond) typedef char zelk_c11_check_##name[(cond) ? 1 : -1]
/* glibc's values. */
ZELK_C11_CHECK(codes, thrd_success == 0 && thrd_busy == 1 && thrd_error == 2 && thrd_nomem == 3 &&
                          thrd_timedout == 4);
ZELK_C11_CHECK(kinds, mtx_plain == 0 && mtx_recursive == 1 && mtx_timed == 2);
ZELK_C11_CHECK(thrd_t_two_words, sizeof(thrd_t) == 2 * sizeof(void *));
ZELK_C11_CHECK(mtx_t_one_word, sizeof(mtx_t) == sizeof(void *));

static once_flag c11_once = ONCE_FLAG_INIT;
#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
static thread_local int c11_local;
#define ZELK_C11_LOCAL c11_local
#else
#define ZELK_C11_LOCAL 0
#endif

static int c11_start(void *arg)
{
    return arg ? 1 : 0;
}

static int c11_leave(void *arg)
{
    thrd_exit(arg ? 1 : 0);
}

static void c11_dtor(void *value)
{
    (void)value;
}

static void c11_init(void)
{
}

int zelk_header_check_c11(const struct timespec *deadline);
int zelk_header_check_c11(const struct timespec *deadline)
{
    thrd_t thr;
    mtx_t mtx;
    cnd_t condition;
    tss_t key;
    int res = 0;
    struct timespec now;
    struct timespec remaining;
    thrd_start_t start = c11_leave;
    tss_dtor_t dtor = c11_dtor;
    int rc = thrd_create(&thr, c11_start, &res);
    rc |= thrd_create(&thr, start, &res);
    rc |= thrd_join(thr, &res);
    rc |= thrd_detach(thr);
    rc |= thrd_equal(thr, thrd_current());
    rc |= thrd_sleep(deadline, &remaining);
    thrd_yield();
    rc |= mtx_init(&mtx, mtx_timed | mtx_recursive);
    rc |= mtx_lock(&mtx);
    rc |= mtx_timedlock(&mtx, deadline);
    rc |= mtx_trylock(&mtx);
    rc |= mtx_unlock(&mtx);
    rc |= cnd_init(&condition);
    rc |= cnd_signal(&condition);
    rc |= cnd_broadcast(&condition);
    rc |= cnd_wait(&condition, &mtx);
    rc |= cnd_timedwait(&condition, &mtx, deadline);
    cnd_destroy(&condition);
    mtx_destroy(&mtx);
    rc |= tss_create(&key, dtor);
    rc |= tss_set(key, &res);
    if (tss_get(key) == &res)
        rc |= 1;
    tss_delete(key);
    call_once(&c11_once, c11_init);
    rc |= timespec_get(&now, TIME_UTC);
#ifdef ZELK_PTHREAD_H
    {
        /* The same objects under both names. */
        pthread_mutex_t *as_posix = &mtx;
        pthread_cond_t *condition_as_posix = &condition;
        pthread_key_t key_as_posix = key;
        rc |= pthread_mutex_lock(as_posix) + pthread_cond_signal(condition_as_posix);
        rc |= pthread_setspecific(key_as_posix, &res);
    }
#endif
    if (rc == thrd_busy || rc == thrd_timedout)
        rc = 0;
    return rc + ZELK_C11_LOCAL;
}
#endif /* ZELK_HEADER_ORDER >= 13 */
