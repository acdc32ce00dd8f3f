// The numbers the reference gives for error codes, limits, feature bits and
// sentinels, and the one-word size of every object a program holds.
#include <catch2/catch.hpp>

#include <errno.h>

#include "zelk_test.h"

TEST_CASE("error numbers, limits, feature bits and sentinels have the documented values") {
    struct row {
        const char *name;
        // Both sides are signed 64-bit, so -1, -15 and 2147483647 compare exactly whatever type
        // each macro has.
        long long value, documented;
    };
    // The last column must stay plain numbers: a macro there would be compared with itself and
    // could never fail.
    const row rows[] = {
        {"EPERM", EPERM, 1},
        {"ENOENT", ENOENT, 2},
        {"ESRCH", ESRCH, 3},
        {"EAGAIN", EAGAIN, 11},
        {"ENOMEM", ENOMEM, 12},
        {"EBUSY", EBUSY, 16},
        {"EINVAL", EINVAL, 22},
        {"ENOSPC", ENOSPC, 28},
        {"ERANGE", ERANGE, 34},
        {"EDEADLK", EDEADLK, 36},
        {"ENOSYS", ENOSYS, 40},
        {"ENOTSUP", ENOTSUP, 48},
        {"ETIMEDOUT", ETIMEDOUT, 10060},
        {"PTHREAD_DESTRUCTOR_ITERATIONS", PTHREAD_DESTRUCTOR_ITERATIONS, 4},
        {"PTHREAD_BARRIER_SERIAL_THREAD", PTHREAD_BARRIER_SERIAL_THREAD, -1},
        {"SEM_VALUE_MAX", SEM_VALUE_MAX, 2147483647},
        {"ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE", ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE, 1},
        {"ZELK_FEATURE_QUEUE_USER_APC_EX", ZELK_FEATURE_QUEUE_USER_APC_EX, 2},
        {"SCHED_OTHER", SCHED_OTHER, 0},
        {"sched_get_priority_min(SCHED_OTHER)", sched_get_priority_min(SCHED_OTHER), -15},
        {"sched_get_priority_max(SCHED_OTHER)", sched_get_priority_max(SCHED_OTHER), 15},
    };
    for (const row &r : rows) {
        // Names the row in a failure report; CHECK carries on after a mismatch, so one run shows
        // every wrong value.
        INFO(r.name);
        CHECK(r.value == r.documented);
    }
}

// Programs allocate these objects themselves, so a changed size would break binaries built against
// the earlier header.
TEST_CASE("every object a program holds is one pointer-sized word, and pthread_t two") {
    const size_t sizes[] = {
        sizeof(pthread_mutex_t), sizeof(pthread_mutexattr_t), sizeof(pthread_cond_t),
        sizeof(pthread_condattr_t), sizeof(pthread_rwlock_t), sizeof(pthread_rwlockattr_t),
        sizeof(pthread_spinlock_t), sizeof(pthread_barrier_t), sizeof(pthread_barrierattr_t),
        sizeof(pthread_key_t), sizeof(pthread_attr_t), sizeof(sem_t),
    };
    for (size_t size : sizes) CHECK(size == sizeof(void *));
    // A handle pairs a record pointer with a reuse count, hence the second word: 8 bytes in a
    // 32-bit build, 16 in a 64-bit one.
    CHECK(sizeof(pthread_t) == 2 * sizeof(void *));
}
