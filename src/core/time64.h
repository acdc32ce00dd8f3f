/*
 * The entry points that take the 16-byte struct timespec (64-bit seconds),
 * as the library defines them. A program built with a 64-bit time_t on x86
 * reaches them through the routing macros of the public headers; the library
 * itself is built with the run time's default layout, which its plain names
 * take (8 bytes on x86; on x64 both names take the 16-byte layout).
 */
#ifndef ZELK_CORE_TIME64_H
#define ZELK_CORE_TIME64_H

#include <pthread.h>
#include <signal.h>

static_assert(sizeof(struct _timespec64) == 16, "the 64-bit layout is 16 bytes");
#ifdef _WIN64
static_assert(sizeof(struct timespec) == 16, "x64 has only the 64-bit layout");
#else
static_assert(sizeof(struct timespec) == 8, "the library is built with the 32-bit layout");
#endif

extern "C" {

ZELK_API int __clock_gettime64(clockid_t clock_id, struct _timespec64 *now);
ZELK_API int __clock_getres64(clockid_t clock_id, struct _timespec64 *resolution);
ZELK_API int __clock_settime64(clockid_t clock_id, const struct _timespec64 *value);
ZELK_API int __nanosleep64(const struct _timespec64 *request, struct _timespec64 *remain);
ZELK_API int __clock_nanosleep64(clockid_t clock_id, int flags, const struct _timespec64 *request,
                                 struct _timespec64 *remain);
ZELK_API int __pthread_delay_np64(const struct _timespec64 *interval);
ZELK_API int __sigtimedwait64(const sigset_t *set, siginfo_t *info,
                              const struct _timespec64 *timeout);

ZELK_API int __pthread_mutex_timedlock64(pthread_mutex_t *mutex, const struct _timespec64 *abstime);
ZELK_API int __pthread_mutex_clocklock64(pthread_mutex_t *mutex, clockid_t clock_id,
                                         const struct _timespec64 *abstime);
ZELK_API int __pthread_rwlock_timedrdlock64(pthread_rwlock_t *rwlock, const struct _timespec64 *abstime);
ZELK_API int __pthread_rwlock_timedwrlock64(pthread_rwlock_t *rwlock, const struct _timespec64 *abstime);
ZELK_API int __pthread_rwlock_clockrdlock64(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                            const struct _timespec64 *abstime);
ZELK_API int __pthread_rwlock_clockwrlock64(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                            const struct _timespec64 *abstime);
ZELK_API int __pthread_cond_timedwait64(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                        const struct _timespec64 *abstime);
ZELK_API int __pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                        clockid_t clock_id, const struct _timespec64 *abstime);
ZELK_API int __sem_timedwait64(sem_t *sem, const struct _timespec64 *abstime);
ZELK_API int __sem_clockwait64(sem_t *sem, clockid_t clock_id, const struct _timespec64 *abstime);
ZELK_API int __pthread_timedjoin_np64(pthread_t thread, void **value, const struct _timespec64 *abstime);
ZELK_API int __pthread_clockjoin_np64(pthread_t thread, void **value, clockid_t clock_id,
                                      const struct _timespec64 *abstime);

}  // extern "C"

#endif  // ZELK_CORE_TIME64_H
