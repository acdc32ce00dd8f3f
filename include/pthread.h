/*
 * zelk: POSIX threads for Windows on x86 (32-bit) and x86-64 (64-bit).
 *
 * The one public header. <sched.h> and <semaphore.h> forward here, so a program
 * that includes any of the three POSIX header names gets these declarations.
 *
 * Every object a caller holds (mutex, condition variable, read-write lock, spin
 * lock, barrier, semaphore, key, attribute objects) is one pointer-sized word
 * naming a record the library owns. pthread_t is two words passed by value:
 * compare threads with pthread_equal, never with ==.
 *
 * Link with the DLL (import library libzelk.dll.a), or define ZELK_STATIC before
 * including this header and link the static library libzelk.a.
 */
#ifndef ZELK_PTHREAD_H
#define ZELK_PTHREAD_H

#include <stddef.h>
#include <time.h>
#include <errno.h>
/* ZELK_API, clocks and sleeps, the routing of struct timespec's two layouts, and the
 * option macros (the run time's <time.h> and <unistd.h> include these too). */
#include "pthread_time.h"
#include "pthread_unistd.h"

/*
 * The C run time defines ETIMEDOUT as 138 and ENOTSUP as 129, each only when it
 * is not defined yet. The library returns the values below; they are forced
 * here whichever header came first, so that rc == ETIMEDOUT matches what the
 * library returns. <errno.h> is guarded, so including it again later changes
 * nothing.
 */
#undef ETIMEDOUT
#define ETIMEDOUT 10060
#undef ENOTSUP
#define ENOTSUP 48

#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef ESRCH
#define ESRCH 3
#endif
#ifndef EAGAIN
#define EAGAIN 11
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef EDEADLK
#define EDEADLK 36
#endif
#ifndef ENOSYS
#define ENOSYS 40
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

/* A thread: its record's address and the record's reuse count when the handle
 * was issued. A handle whose record has been recycled is stale. */
typedef struct {
    void *record;
    unsigned int reuse_count;
} pthread_t;

typedef struct zelk_attr_t_ *pthread_attr_t;
typedef struct zelk_mutex_t_ *pthread_mutex_t;
typedef struct zelk_mutexattr_t_ *pthread_mutexattr_t;
typedef struct zelk_cond_t_ *pthread_cond_t;
typedef struct zelk_syncattr_t_ *pthread_condattr_t;
typedef struct zelk_rwlock_t_ *pthread_rwlock_t;
typedef struct zelk_syncattr_t_ *pthread_rwlockattr_t;
typedef struct zelk_spinlock_t_ *pthread_spinlock_t;
typedef struct zelk_barrier_t_ *pthread_barrier_t;
typedef struct zelk_syncattr_t_ *pthread_barrierattr_t;
typedef struct zelk_key_t_ *pthread_key_t;
typedef struct zelk_sem_t_ *sem_t;

/* One-time initialisation control: completed flag, then the queue lock word. */
typedef struct {
    int completed;
    void *queue_tail;
} pthread_once_t;

struct sched_param {
    int sched_priority;
};

/* A cleanup record, owned by the caller; pthread_cleanup_push declares one. */
typedef struct zelk_cleanup_t zelk_cleanup_t;
struct zelk_cleanup_t {
    void (*routine)(void *);
    void *arg;
    zelk_cleanup_t *prev;
};

/* ------------------------------------------------------------ constants */

/*
 * The macros below expand in the caller's code, so they must compile without
 * a warning under whatever the caller turns on (-Wold-style-cast,
 * -Wcast-qual, -Wconversion, -Wsign-conversion, -Wshadow...): C++ gets C++
 * casts, C the plain ones. ZELK_CAST converts a value, ZELK_PUN reads an
 * integer or pointer as a pointer; ZELK_SENTINEL(type, n) is the handle value
 * -n that a static initialiser writes.
 */
#ifdef __cplusplus
#define ZELK_CAST(type, value) (static_cast<type>(value))
#define ZELK_PUN(type, value) (reinterpret_cast<type>(value))
#else
#define ZELK_CAST(type, value) ((type)(value))
#define ZELK_PUN(type, value) ((type)(value))
#endif
#define ZELK_SENTINEL(type, n) ZELK_PUN(type, ZELK_CAST(size_t, -(n)))
/* A null pointer that -Wzero-as-null-pointer-constant accepts (NULL is a plain
 * 0 for clang's C++ on this target). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZELK_NULL nullptr
#elif defined(__cplusplus) && defined(__GNUG__)
#define ZELK_NULL __null
#else
#define ZELK_NULL 0
#endif

#define PTHREAD_CREATE_JOINABLE 0
#define PTHREAD_CREATE_DETACHED 1

#define PTHREAD_INHERIT_SCHED 0
#define PTHREAD_EXPLICIT_SCHED 1

#define PTHREAD_SCOPE_PROCESS 0
#define PTHREAD_SCOPE_SYSTEM 1

#define SCHED_OTHER 0
#define SCHED_FIFO 1
#define SCHED_RR 2

#define PTHREAD_PROCESS_PRIVATE 0
#define PTHREAD_PROCESS_SHARED 1

#define PTHREAD_MUTEX_NORMAL 0
#define PTHREAD_MUTEX_RECURSIVE 1
#define PTHREAD_MUTEX_ERRORCHECK 2
#define PTHREAD_MUTEX_DEFAULT PTHREAD_MUTEX_NORMAL

#define PTHREAD_MUTEX_INITIALIZER ZELK_SENTINEL(pthread_mutex_t, 1)
#define ZELK_RECURSIVE_MUTEX_INITIALIZER ZELK_SENTINEL(pthread_mutex_t, 2)
#define ZELK_ERRORCHECK_MUTEX_INITIALIZER ZELK_SENTINEL(pthread_mutex_t, 3)

#define ZELK_SPINLOCK_INITIALIZER ZELK_SENTINEL(pthread_spinlock_t, 1)
#define PTHREAD_RWLOCK_INITIALIZER ZELK_SENTINEL(pthread_rwlock_t, 1)
#define PTHREAD_COND_INITIALIZER ZELK_SENTINEL(pthread_cond_t, 1)
#define PTHREAD_ONCE_INIT {0, ZELK_NULL}

#define PTHREAD_DESTRUCTOR_ITERATIONS 4

#define PTHREAD_CANCEL_ENABLE 0
#define PTHREAD_CANCEL_DISABLE 1
#define PTHREAD_CANCEL_ASYNCHRONOUS 0
#define PTHREAD_CANCEL_DEFERRED 1
#define PTHREAD_CANCELED ZELK_SENTINEL(void *, 1)

#define PTHREAD_BARRIER_SERIAL_THREAD (-1)

#define SEM_VALUE_MAX 2147483647
#define SEM_FAILED ZELK_SENTINEL(sem_t *, 1)

/* Feature bits for pthread_zelk_test_features_np. */
#define ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE 1
#define ZELK_FEATURE_QUEUE_USER_APC_EX 2

/* ------------------------------------------- attach, detach and queries */

ZELK_API int pthread_zelk_process_attach_np(void);
ZELK_API int pthread_zelk_process_detach_np(void);
ZELK_API int pthread_zelk_thread_attach_np(void);
ZELK_API int pthread_zelk_thread_detach_np(void);
ZELK_API int pthread_zelk_test_features_np(int mask);
ZELK_API int pthread_num_processors_np(void);
ZELK_API int pthread_setconcurrency(int level);
ZELK_API int pthread_getconcurrency(void);

/* ------------------------------------------------------ thread handles */

ZELK_API pthread_t pthread_self(void);
ZELK_API int pthread_equal(pthread_t t1, pthread_t t2);
ZELK_API void *pthread_getw32threadhandle_np(pthread_t thread);
ZELK_API int pthread_kill(pthread_t thread, int sig);

/* ------------------------------------------------------------- mutexes */

ZELK_API int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
ZELK_API int pthread_mutex_destroy(pthread_mutex_t *mutex);
ZELK_API int pthread_mutex_lock(pthread_mutex_t *mutex);
ZELK_API int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime);
ZELK_API int pthread_mutex_trylock(pthread_mutex_t *mutex);
ZELK_API int pthread_mutex_unlock(pthread_mutex_t *mutex);

/* ------------------------------- attribute objects of synchronisation */

ZELK_API int pthread_mutexattr_init(pthread_mutexattr_t *attr);
ZELK_API int pthread_mutexattr_destroy(pthread_mutexattr_t *attr);
ZELK_API int pthread_mutexattr_getpshared(const pthread_mutexattr_t *attr, int *pshared);
ZELK_API int pthread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared);
ZELK_API int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int kind);
ZELK_API int pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *kind);
ZELK_API int pthread_mutexattr_setkind_np(pthread_mutexattr_t *attr, int kind);
ZELK_API int pthread_mutexattr_getkind_np(const pthread_mutexattr_t *attr, int *kind);

ZELK_API int pthread_condattr_init(pthread_condattr_t *attr);
ZELK_API int pthread_condattr_destroy(pthread_condattr_t *attr);
ZELK_API int pthread_condattr_getpshared(const pthread_condattr_t *attr, int *pshared);
ZELK_API int pthread_condattr_setpshared(pthread_condattr_t *attr, int pshared);

ZELK_API int pthread_rwlockattr_init(pthread_rwlockattr_t *attr);
ZELK_API int pthread_rwlockattr_destroy(pthread_rwlockattr_t *attr);
ZELK_API int pthread_rwlockattr_getpshared(const pthread_rwlockattr_t *attr, int *pshared);
ZELK_API int pthread_rwlockattr_setpshared(pthread_rwlockattr_t *attr, int pshared);

ZELK_API int pthread_barrierattr_init(pthread_barrierattr_t *attr);
ZELK_API int pthread_barrierattr_destroy(pthread_barrierattr_t *attr);
ZELK_API int pthread_barrierattr_getpshared(const pthread_barrierattr_t *attr, int *pshared);
ZELK_API int pthread_barrierattr_setpshared(pthread_barrierattr_t *attr, int pshared);

/* ---------------------------------------------------------- spin locks */

ZELK_API int pthread_spin_init(pthread_spinlock_t *lock, int pshared);
ZELK_API int pthread_spin_destroy(pthread_spinlock_t *lock);
ZELK_API int pthread_spin_lock(pthread_spinlock_t *lock);
ZELK_API int pthread_spin_trylock(pthread_spinlock_t *lock);
ZELK_API int pthread_spin_unlock(pthread_spinlock_t *lock);

/* --------------------------------------------------- read-write locks */

ZELK_API int pthread_rwlock_init(pthread_rwlock_t *rwlock, const pthread_rwlockattr_t *attr);
ZELK_API int pthread_rwlock_destroy(pthread_rwlock_t *rwlock);
ZELK_API int pthread_rwlock_rdlock(pthread_rwlock_t *rwlock);
ZELK_API int pthread_rwlock_timedrdlock(pthread_rwlock_t *rwlock, const struct timespec *abstime);
ZELK_API int pthread_rwlock_tryrdlock(pthread_rwlock_t *rwlock);
ZELK_API int pthread_rwlock_wrlock(pthread_rwlock_t *rwlock);
ZELK_API int pthread_rwlock_timedwrlock(pthread_rwlock_t *rwlock, const struct timespec *abstime);
ZELK_API int pthread_rwlock_trywrlock(pthread_rwlock_t *rwlock);
ZELK_API int pthread_rwlock_unlock(pthread_rwlock_t *rwlock);

/* ----------------------------------------------- one-time initialisation */

ZELK_API int pthread_once(pthread_once_t *once_control, void (*init_routine)(void));

/* --------------------------------------------------- thread attributes */

ZELK_API int pthread_attr_init(pthread_attr_t *attr);
ZELK_API int pthread_attr_destroy(pthread_attr_t *attr);
ZELK_API int pthread_attr_getdetachstate(const pthread_attr_t *attr, int *detachstate);
ZELK_API int pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate);
ZELK_API int pthread_attr_getstackaddr(const pthread_attr_t *attr, void **stackaddr);
ZELK_API int pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr);
ZELK_API int pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize);
ZELK_API int pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize);
ZELK_API int pthread_attr_getscope(const pthread_attr_t *attr, int *contentionscope);
ZELK_API int pthread_attr_setscope(pthread_attr_t *attr, int contentionscope);
ZELK_API int pthread_attr_getschedpolicy(const pthread_attr_t *attr, int *policy);
ZELK_API int pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy);
ZELK_API int pthread_attr_getschedparam(const pthread_attr_t *attr, struct sched_param *param);
ZELK_API int pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param);
ZELK_API int pthread_attr_getinheritsched(const pthread_attr_t *attr, int *inheritsched);
ZELK_API int pthread_attr_setinheritsched(pthread_attr_t *attr, int inheritsched);

/* ---------------------------------------------- creation, exit and join */

ZELK_API int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                            void *(*start_routine)(void *), void *arg);
ZELK_API void pthread_exit(void *value) __attribute__((__noreturn__));
ZELK_API int pthread_join(pthread_t thread, void **value);
ZELK_API int pthread_detach(pthread_t thread);
/* Windows has no fork: the handlers are accepted (each may be null), never
 * run, and the call returns 0. */
ZELK_API int pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

/* ---------------------------------------------------------- scheduling */

ZELK_API int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param);
ZELK_API int pthread_getschedparam(pthread_t thread, int *policy, struct sched_param *param);
ZELK_API int sched_get_priority_max(int policy);
ZELK_API int sched_get_priority_min(int policy);
ZELK_API int sched_setscheduler(int pid, int policy, const struct sched_param *param);
ZELK_API int sched_getscheduler(int pid);
ZELK_API int sched_yield(void);

/* ------------------------------------------------ thread-specific data */

ZELK_API int pthread_key_create(pthread_key_t *key, void (*destructor)(void *));
ZELK_API int pthread_key_delete(pthread_key_t key);
ZELK_API int pthread_setspecific(pthread_key_t key, const void *value);
ZELK_API void *pthread_getspecific(pthread_key_t key);

/* ---------------------------------------------------- cleanup handlers */

ZELK_API int zelk_push_cleanup(zelk_cleanup_t *cleanup, void (*routine)(void *), void *arg);
ZELK_API zelk_cleanup_t *zelk_pop_cleanup(int execute);

/*
 * pthread_cleanup_push opens a block holding the cleanup record and
 * pthread_cleanup_pop closes it: the two must pair up in one lexical scope.
 * Exit and cancellation unwind with longjmp, so handlers, not destructors,
 * are what runs when a thread leaves the frames between the two. A push that
 * could not put its record on the stack (no thread record could be made) pops
 * nothing, so that it never takes an outer record; its handler still runs
 * when pthread_cleanup_pop asks for it.
 *
 * In C++ the record lives in a zelk_cleanup_block object instead. Its
 * pthread_cleanup_pop does what the C form does; when the block is left any
 * other way (an exception, return, break or goto) the object's destructor pops
 * the record and runs the handler, so that the stack never keeps a record of a
 * frame that is gone. Exit and cancellation still run the handler through the
 * stack and leave the block with longjmp, which runs no destructor; had a
 * destructor run after them, it would find the stack emptied by them and pop
 * nothing. C pays nothing for this: it keeps the plain block.
 *
 * arg converts to void * as a function argument does, as with glibc: a
 * pointer to const is diagnosed, not cast away.
 */
/* A push nested in another declares the same names in an inner block; the
 * inner pop means the inner record, so the shadowing is intended and is not
 * reported to the caller (-Wshadow). */
#if defined(__GNUC__) || defined(__clang__)
#define ZELK_SHADOW_BEGIN                                                    \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wshadow\"")
#define ZELK_SHADOW_END _Pragma("GCC diagnostic pop")
#else
#define ZELK_SHADOW_BEGIN
#define ZELK_SHADOW_END
#endif

#ifdef __cplusplus
extern "C++" {
class zelk_cleanup_block {
public:
    zelk_cleanup_block(void (*routine)(void *), void *arg)
        : record_(), pushed_(zelk_push_cleanup(&record_, routine, arg) == 0), popped_(0) {}
    void pop(int execute) {
        popped_ = 1;
        run(execute);
    }
    ~zelk_cleanup_block() {
        if (!popped_) run(1);
    }

private:
    void run(int execute) {
        if (pushed_)
            (void)zelk_pop_cleanup(execute);
        else if (execute && record_.routine)
            record_.routine(record_.arg);
    }
    zelk_cleanup_block(const zelk_cleanup_block &);
    zelk_cleanup_block &operator=(const zelk_cleanup_block &);

    zelk_cleanup_t record_;
    int pushed_;
    int popped_;
};
}

#define pthread_cleanup_push(routine, arg)                                   \
    {                                                                        \
        ZELK_SHADOW_BEGIN                                                    \
        zelk_cleanup_block zelk_cleanup_block_((routine), (arg));            \
        ZELK_SHADOW_END

#define pthread_cleanup_pop(execute)                                         \
        zelk_cleanup_block_.pop(execute);                                    \
    }
#else
#define pthread_cleanup_push(routine, arg)                                   \
    {                                                                        \
        ZELK_SHADOW_BEGIN                                                    \
        zelk_cleanup_t zelk_cleanup_record_;                                 \
        int zelk_cleanup_pushed_ =                                           \
            zelk_push_cleanup(&zelk_cleanup_record_, (routine), (arg)) == 0; \
        ZELK_SHADOW_END

#define pthread_cleanup_pop(execute)                                         \
        if (zelk_cleanup_pushed_)                                            \
            (void)zelk_pop_cleanup(execute);                                 \
        else if ((execute) && zelk_cleanup_record_.routine)                  \
            zelk_cleanup_record_.routine(zelk_cleanup_record_.arg);          \
    }
#endif

/* -------------------------------------------------------- cancellation */

ZELK_API int pthread_setcancelstate(int state, int *oldstate);
ZELK_API int pthread_setcanceltype(int type, int *oldtype);
ZELK_API void pthread_testcancel(void);
ZELK_API int pthread_cancel(pthread_t thread);
ZELK_API int zelk_get_exception_services_code(void);

/* ------------------------------------------- cancelable waits and delay */

ZELK_API int pthreadCancelableWait(void *handle);
ZELK_API int pthreadCancelableTimedWait(void *handle, unsigned long timeout_ms);
ZELK_API int pthread_delay_np(const struct timespec *interval);

/* ---------------------------------------------------------- semaphores */

ZELK_API int sem_init(sem_t *sem, int pshared, unsigned int value);
ZELK_API int sem_destroy(sem_t *sem);
ZELK_API int sem_wait(sem_t *sem);
ZELK_API int sem_timedwait(sem_t *sem, const struct timespec *abstime);
ZELK_API int sem_trywait(sem_t *sem);
ZELK_API int sem_post(sem_t *sem);
ZELK_API int sem_post_multiple(sem_t *sem, int count);
ZELK_API int sem_getvalue(sem_t *sem, int *sval);
/* Named semaphores, shared by the processes of one Windows session. sem_open
 * takes O_CREAT and O_EXCL from <fcntl.h>; with O_CREAT it reads a mode
 * (ignored) and an unsigned initial value. */
ZELK_API sem_t *sem_open(const char *name, int oflag, ...);
ZELK_API int sem_close(sem_t *sem);
ZELK_API int sem_unlink(const char *name);

/* -------------------------------------------------- condition variables */

ZELK_API int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
ZELK_API int pthread_cond_destroy(pthread_cond_t *cond);
ZELK_API int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
ZELK_API int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                    const struct timespec *abstime);
ZELK_API int pthread_cond_signal(pthread_cond_t *cond);
ZELK_API int pthread_cond_broadcast(pthread_cond_t *cond);
/* Wakes every waiter of every condition variable after a change of the system
 * clock. Reads no argument (it fits as a thread start routine); returns 0, or
 * EAGAIN as a pointer-sized value when a broadcast failed. */
ZELK_API void *pthread_timechange_handler_np(void *unused);

/* ------------------------------------------------------------ barriers */

ZELK_API int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                                  unsigned int count);
ZELK_API int pthread_barrier_destroy(pthread_barrier_t *barrier);
ZELK_API int pthread_barrier_wait(pthread_barrier_t *barrier);

/* ----------------------------------------------- thread names (glibc) */

/* A name is at most 15 bytes and its nul (longer: ERANGE). pthread_getname_np
 * needs a buffer of at least 16 bytes, whatever the current name. */
ZELK_API int pthread_setname_np(pthread_t thread, const char *name);
ZELK_API int pthread_getname_np(pthread_t thread, char *name, size_t length);

/* ------------------------------------------------- thread CPU-time clocks */

/* A clock id that clock_gettime and clock_getres read as the thread's CPU time. */
ZELK_API int pthread_getcpuclockid(pthread_t thread, clockid_t *clock_id);

/* ----------------------------------------------------- robust mutexes */

/* A thread that ends holding a robust mutex hands it to the next locker,
 * whose lock returns EOWNERDEAD; pthread_mutex_consistent makes it usable
 * again, an unlock without it leaves it failing with ENOTRECOVERABLE. The
 * C run time's <errno.h> gives both numbers; these are its values. */
#ifndef EOWNERDEAD
#define EOWNERDEAD 133
#endif
#ifndef ENOTRECOVERABLE
#define ENOTRECOVERABLE 127
#endif

#define PTHREAD_MUTEX_STALLED 0
#define PTHREAD_MUTEX_ROBUST 1

ZELK_API int pthread_mutexattr_setrobust(pthread_mutexattr_t *attr, int robust);
ZELK_API int pthread_mutexattr_getrobust(const pthread_mutexattr_t *attr, int *robust);
ZELK_API int pthread_mutex_consistent(pthread_mutex_t *mutex);

/* ====================================================================
 * Stacks, scheduling queries, priority protocols, read-write lock kinds,
 * affinity, limits and options.
 * ==================================================================== */

/* The smallest stack pthread_attr_setstacksize and pthread_attr_setstack
 * accept: one unit of Windows address-space allocation. */
#undef PTHREAD_STACK_MIN
#define PTHREAD_STACK_MIN 65536

/* Keys a process can hold at once: pthread_key_create refuses one more with
 * EAGAIN. Keys are Windows TLS slots: the process has 1088, shared with every
 * other module, of which the library holds two. */
#undef PTHREAD_KEYS_MAX
#define PTHREAD_KEYS_MAX 1024

#define PTHREAD_PRIO_NONE 0
#define PTHREAD_PRIO_INHERIT 1
#define PTHREAD_PRIO_PROTECT 2

/* Read-write lock kinds (glibc). The library's locks are of the last kind:
 * a waiting writer holds back new readers, so a thread that already reads
 * must not read-lock again while a writer waits. */
#define PTHREAD_RWLOCK_PREFER_READER_NP 0
#define PTHREAD_RWLOCK_PREFER_WRITER_NP 1
#define PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP 2
#define PTHREAD_RWLOCK_DEFAULT_NP PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP

/* A set of processors (glibc's layout: bit n of the array is processor n). */
#define CPU_SETSIZE 1024
#define ZELK_CPU_WORD_BITS (8 * sizeof(unsigned long))
typedef struct {
    unsigned long zelk_bits[CPU_SETSIZE / (8 * sizeof(unsigned long))];
} cpu_set_t;

/* The set's words, through a pointer to its start: a set from CPU_ALLOC is
 * longer than cpu_set_t's own array. */
#define ZELK_CPU_WORDS(set) ZELK_CAST(unsigned long *, ZELK_CAST(void *, set))
#define ZELK_CPU_CWORDS(set) ZELK_CAST(const unsigned long *, ZELK_CAST(const void *, set))
/* A processor number, count or size as a size_t. cpu and count are ints in
 * glibc's interface, sizes size_t; any integer reads the same. C++ converts
 * through overloads rather than a cast, so that an argument that already is a
 * size_t meets no cast at all (-Wuseless-cast). */
#ifdef __cplusplus
extern "C++" {
static inline size_t zelk_to_size(int n) { return static_cast<size_t>(n); }
static inline size_t zelk_to_size(unsigned int n) { return n; }
static inline size_t zelk_to_size(long n) { return static_cast<size_t>(n); }
static inline size_t zelk_to_size(unsigned long n) { return n; }
/* C++98 has no long long: its -pedantic warning is not the caller's. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
static inline size_t zelk_to_size(long long n) { return static_cast<size_t>(n); }
#ifdef _WIN64
static inline size_t zelk_to_size(unsigned long long n) { return n; }
#else
static inline size_t zelk_to_size(unsigned long long n) { return static_cast<size_t>(n); }
#endif
#pragma GCC diagnostic pop
}
#define ZELK_TO_SIZE(n) zelk_to_size(n)
#else
#define ZELK_TO_SIZE(n) ((size_t)(n))
#endif

static __inline__ void zelk_cpu_zero(size_t size, cpu_set_t *set) {
    unsigned long *words = ZELK_CPU_WORDS(set);
    size_t i;
    for (i = 0; i < size / sizeof(unsigned long); ++i) words[i] = 0;
}
static __inline__ int zelk_cpu_count(size_t size, const cpu_set_t *set) {
    const unsigned long *words = ZELK_CPU_CWORDS(set);
    size_t i;
    int count = 0;
    for (i = 0; i < size / sizeof(unsigned long); ++i) {
        unsigned long word = words[i];
        for (; word != 0; word &= word - 1) ++count;
    }
    return count;
}
static __inline__ int zelk_cpu_equal(size_t size, const cpu_set_t *a, const cpu_set_t *b) {
    const unsigned long *a_words = ZELK_CPU_CWORDS(a);
    const unsigned long *b_words = ZELK_CPU_CWORDS(b);
    size_t i;
    for (i = 0; i < size / sizeof(unsigned long); ++i)
        if (a_words[i] != b_words[i]) return 0;
    return 1;
}

#define CPU_ZERO_S(size, set) zelk_cpu_zero((size), (set))
#define CPU_SET_S(cpu, size, set)                                           \
    (ZELK_TO_SIZE(cpu) / 8 < ZELK_TO_SIZE(size)                             \
         ? (ZELK_CPU_WORDS(set)[ZELK_TO_SIZE(cpu) / ZELK_CPU_WORD_BITS] |=  \
            1UL << (ZELK_TO_SIZE(cpu) % ZELK_CPU_WORD_BITS))                \
         : 0)
#define CPU_CLR_S(cpu, size, set)                                           \
    (ZELK_TO_SIZE(cpu) / 8 < ZELK_TO_SIZE(size)                             \
         ? (ZELK_CPU_WORDS(set)[ZELK_TO_SIZE(cpu) / ZELK_CPU_WORD_BITS] &=  \
            ~(1UL << (ZELK_TO_SIZE(cpu) % ZELK_CPU_WORD_BITS)))             \
         : 0)
#define CPU_ISSET_S(cpu, size, set)                                         \
    (ZELK_TO_SIZE(cpu) / 8 < ZELK_TO_SIZE(size)                             \
         ? ((ZELK_CPU_CWORDS(set)[ZELK_TO_SIZE(cpu) / ZELK_CPU_WORD_BITS] >> \
             (ZELK_TO_SIZE(cpu) % ZELK_CPU_WORD_BITS)) & 1UL) != 0          \
         : 0)
#define CPU_COUNT_S(size, set) zelk_cpu_count((size), (set))
#define CPU_EQUAL_S(size, a, b) zelk_cpu_equal((size), (a), (b))
#define CPU_ZERO(set) CPU_ZERO_S(sizeof(cpu_set_t), set)
#define CPU_SET(cpu, set) CPU_SET_S(cpu, sizeof(cpu_set_t), set)
#define CPU_CLR(cpu, set) CPU_CLR_S(cpu, sizeof(cpu_set_t), set)
#define CPU_ISSET(cpu, set) CPU_ISSET_S(cpu, sizeof(cpu_set_t), set)
#define CPU_COUNT(set) CPU_COUNT_S(sizeof(cpu_set_t), set)
#define CPU_EQUAL(a, b) CPU_EQUAL_S(sizeof(cpu_set_t), a, b)

/* Stacks. On x64 a thread runs on a stack given with pthread_attr_setstack;
 * on x86, and for an address from pthread_attr_setstackaddr alone,
 * pthread_create refuses it (ENOTSUP). */
ZELK_API int pthread_attr_setstack(pthread_attr_t *attr, void *stackaddr, size_t stacksize);
ZELK_API int pthread_attr_getstack(const pthread_attr_t *attr, void **stackaddr,
                                   size_t *stacksize);
ZELK_API int pthread_attr_setguardsize(pthread_attr_t *attr, size_t guardsize);
ZELK_API int pthread_attr_getguardsize(const pthread_attr_t *attr, size_t *guardsize);
/* The attributes of a running thread, into an object this call initialises. */
ZELK_API int pthread_getattr_np(pthread_t thread, pthread_attr_t *attr);

/* Scheduling queries. sched_rr_get_interval writes a struct timespec: a
 * program built with a 64-bit time_t on x86 reaches the entry point for that
 * layout, as with the clock calls. */
#ifdef ZELK_TIMESPEC_64
#define sched_rr_get_interval __sched_rr_get_interval64
#endif
ZELK_API int sched_getparam(int pid, struct sched_param *param);
ZELK_API int sched_setparam(int pid, const struct sched_param *param);
ZELK_API int sched_rr_get_interval(int pid, struct timespec *interval);
ZELK_API int pthread_setschedprio(pthread_t thread, int prio);

/* Priority protocols and ceilings. */
ZELK_API int pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol);
ZELK_API int pthread_mutexattr_getprotocol(const pthread_mutexattr_t *attr, int *protocol);
ZELK_API int pthread_mutexattr_setprioceiling(pthread_mutexattr_t *attr, int prioceiling);
ZELK_API int pthread_mutexattr_getprioceiling(const pthread_mutexattr_t *attr, int *prioceiling);
ZELK_API int pthread_mutex_setprioceiling(pthread_mutex_t *mutex, int prioceiling,
                                          int *old_ceiling);
ZELK_API int pthread_mutex_getprioceiling(const pthread_mutex_t *mutex, int *prioceiling);

/* Read-write lock kinds (glibc). */
ZELK_API int pthread_rwlockattr_setkind_np(pthread_rwlockattr_t *attr, int kind);
ZELK_API int pthread_rwlockattr_getkind_np(const pthread_rwlockattr_t *attr, int *kind);

/* Affinity (glibc). */
ZELK_API int pthread_setaffinity_np(pthread_t thread, size_t cpusetsize, const cpu_set_t *cpuset);
ZELK_API int pthread_getaffinity_np(pthread_t thread, size_t cpusetsize, cpu_set_t *cpuset);
ZELK_API int pthread_attr_setaffinity_np(pthread_attr_t *attr, size_t cpusetsize,
                                         const cpu_set_t *cpuset);
ZELK_API int pthread_attr_getaffinity_np(const pthread_attr_t *attr, size_t cpusetsize,
                                         cpu_set_t *cpuset);
ZELK_API int sched_getcpu(void);

/* ------------------------------------------- clocks of timed waits and joins */

/* The clock pthread_cond_timedwait reads deadlines on: CLOCK_REALTIME (the
 * default) or CLOCK_MONOTONIC. */
ZELK_API int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock_id);
ZELK_API int pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock_id);

/* The timed waits with the deadline's clock named: CLOCK_REALTIME or
 * CLOCK_MONOTONIC. Each is a cancellation point exactly when its untimed
 * form is. */
ZELK_API int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                    clockid_t clock_id, const struct timespec *abstime);
ZELK_API int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock_id,
                                     const struct timespec *abstime);
ZELK_API int pthread_rwlock_clockrdlock(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                        const struct timespec *abstime);
ZELK_API int pthread_rwlock_clockwrlock(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                        const struct timespec *abstime);
ZELK_API int sem_clockwait(sem_t *sem, clockid_t clock_id, const struct timespec *abstime);

/* Joins that give up (glibc): EBUSY while the thread runs; ETIMEDOUT at the
 * deadline (CLOCK_REALTIME for pthread_timedjoin_np). The thread stays joinable. */
ZELK_API int pthread_tryjoin_np(pthread_t thread, void **value);
ZELK_API int pthread_timedjoin_np(pthread_t thread, void **value, const struct timespec *abstime);
ZELK_API int pthread_clockjoin_np(pthread_t thread, void **value, clockid_t clock_id,
                                  const struct timespec *abstime);

/* Affinity of the calling thread and sets of any size (glibc). pid 0, or the
 * process's own id, names the calling thread. CPU_ALLOC returns a set of
 * CPU_ALLOC_SIZE(count) bytes from the library's heap, freed with CPU_FREE;
 * the set algebra takes a size in bytes like the other _S forms. */
ZELK_API int sched_setaffinity(int pid, size_t cpusetsize, const cpu_set_t *cpuset);
ZELK_API int sched_getaffinity(int pid, size_t cpusetsize, cpu_set_t *cpuset);
ZELK_API cpu_set_t *__sched_cpualloc(size_t count);
ZELK_API void __sched_cpufree(cpu_set_t *set);

#define ZELK_CPU_AND 0
#define ZELK_CPU_OR 1
#define ZELK_CPU_XOR 2
static __inline__ cpu_set_t *zelk_cpu_op(size_t size, cpu_set_t *dest, const cpu_set_t *a,
                                         const cpu_set_t *b, int op) {
    unsigned long *dest_words = ZELK_CPU_WORDS(dest);
    const unsigned long *a_words = ZELK_CPU_CWORDS(a);
    const unsigned long *b_words = ZELK_CPU_CWORDS(b);
    size_t i;
    for (i = 0; i < size / sizeof(unsigned long); ++i) {
        unsigned long x = a_words[i], y = b_words[i];
        dest_words[i] = op == ZELK_CPU_AND ? (x & y) : op == ZELK_CPU_OR ? (x | y) : (x ^ y);
    }
    return dest;
}

/* count is an int in glibc's interface, as for the other set macros. */
#define CPU_ALLOC_SIZE(count)                                               \
    (((ZELK_TO_SIZE(count) + ZELK_CPU_WORD_BITS - 1) / ZELK_CPU_WORD_BITS) * \
     sizeof(unsigned long))
#define CPU_ALLOC(count) __sched_cpualloc(ZELK_TO_SIZE(count))
#define CPU_FREE(set) __sched_cpufree(set)
#define CPU_AND_S(size, dest, a, b) zelk_cpu_op((size), (dest), (a), (b), ZELK_CPU_AND)
#define CPU_OR_S(size, dest, a, b) zelk_cpu_op((size), (dest), (a), (b), ZELK_CPU_OR)
#define CPU_XOR_S(size, dest, a, b) zelk_cpu_op((size), (dest), (a), (b), ZELK_CPU_XOR)
#define CPU_AND(dest, a, b) CPU_AND_S(sizeof(cpu_set_t), dest, a, b)
#define CPU_OR(dest, a, b) CPU_OR_S(sizeof(cpu_set_t), dest, a, b)
#define CPU_XOR(dest, a, b) CPU_XOR_S(sizeof(cpu_set_t), dest, a, b)

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PTHREAD_H */
