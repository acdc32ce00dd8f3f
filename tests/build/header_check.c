/*
 * Compiled, never run: proves that the public headers build cleanly under
 * -Wall -Wextra -Wpedantic -Werror in every language standard the build
 * checks, whatever system headers come before or after them, and that the
 * error numbers the library returns survive every include order.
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
#else
#error "unknown ZELK_HEADER_ORDER"
#endif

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
    pthread_mutex_unlock((pthread_mutex_t *)arg);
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
    if (rc == ETIMEDOUT || rc == ENOTSUP)
        rc = 0;
    return rc + pthread_equal(self, pthread_self());
}
