// Soak: long runs of the life cycles that could leak. Not part of the default
// test run (label soak): run it with scripts/soak. It prints the process's
// kernel handle count and the heap in use before and after each run; nothing
// may grow.
#include <catch2/catch.hpp>

#include <malloc.h>
#include <stdio.h>

#include "zelk_test.h"

namespace {

struct usage {
    DWORD handles;  // 0 where the count cannot be read (wine reports 0)
    long long heap_bytes;
    long library_blocks;
    long library_handles;
};

usage measure() {
    usage now = {};
    if (!GetProcessHandleCount(GetCurrentProcess(), &now.handles)) now.handles = 0;
    _HEAPINFO entry;
    entry._pentry = nullptr;
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) now.heap_bytes += entry._size;
    now.library_blocks = zelk_testing_live(ZELK_LIVE_MEMORY);
    now.library_handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    return now;
}

void report(const char *run, const usage &before, const usage &after) {
    // Where the process count cannot be read, the library's own balance of
    // handles is the measure.
    if (before.handles == 0 && after.handles == 0)
        printf("%-28s handles unreadable (reads 0), ", run);
    else
        printf("%-28s handles %lu -> %lu, ", run, before.handles, after.handles);
    printf("heap %lld -> %lld bytes, library blocks %ld -> %ld, library handles %ld -> %ld\n",
           before.heap_bytes, after.heap_bytes, before.library_blocks, after.library_blocks,
           before.library_handles, after.library_handles);
    fflush(stdout);
}

void check_no_growth(const usage &before, const usage &after) {
    CHECK(after.library_blocks <= before.library_blocks);
    CHECK(after.library_handles <= before.library_handles);
    // Wine and the C run time keep a little slack of their own.
    CHECK(after.handles <= before.handles + 4);
}

void *nothing(void *arg) { return arg; }

void *wait_forever(void *) {
    struct timespec interval = {600, 0};
    pthread_delay_np(&interval);
    return nullptr;
}

}  // namespace

TEST_CASE("100000 create and join cycles leave nothing behind", "[soak]") {
    pthread_t warm;
    REQUIRE(pthread_create(&warm, nullptr, nothing, nullptr) == 0);
    REQUIRE(pthread_join(warm, nullptr) == 0);
    usage before = measure();
    for (int i = 0; i < 100000; ++i) {
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, nothing, nullptr) == 0);
        REQUIRE(pthread_join(thread, nullptr) == 0);
    }
    usage after = measure();
    report("create/join x100000", before, after);
    check_no_growth(before, after);
}

TEST_CASE("a million lock and unlock cycles per primitive leave nothing behind", "[soak]") {
    pthread_mutex_t normal = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t recursive = ZELK_RECURSIVE_MUTEX_INITIALIZER;
    pthread_mutex_t errorcheck = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    pthread_spinlock_t spin = ZELK_SPINLOCK_INITIALIZER;
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    usage before = {};
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    long failures = 0;
    // First use makes the records of the statically initialised objects: that is
    // not growth, so it happens before the first reading.
    for (int i = 0; i < 1000001; ++i) {
        if (i == 1) before = measure();
        failures += pthread_mutex_lock(&normal) | pthread_mutex_unlock(&normal);
        failures += pthread_mutex_lock(&recursive) | pthread_mutex_unlock(&recursive);
        failures += pthread_mutex_lock(&errorcheck) | pthread_mutex_unlock(&errorcheck);
        failures += pthread_spin_lock(&spin) | pthread_spin_unlock(&spin);
        failures += pthread_rwlock_rdlock(&rwlock) | pthread_rwlock_unlock(&rwlock);
        failures += pthread_rwlock_wrlock(&rwlock) | pthread_rwlock_unlock(&rwlock);
        failures += sem_post(&sem) | sem_wait(&sem);
    }
    usage after = measure();
    report("lock/unlock x1000000 each", before, after);
    CHECK(failures == 0);
    check_no_growth(before, after);
    CHECK(pthread_mutex_destroy(&normal) == 0);
    CHECK(pthread_mutex_destroy(&recursive) == 0);
    CHECK(pthread_mutex_destroy(&errorcheck) == 0);
    CHECK(pthread_spin_destroy(&spin) == 0);
    CHECK(pthread_rwlock_destroy(&rwlock) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("10000 cancellations leave nothing behind", "[soak]") {
    pthread_t warm;
    REQUIRE(pthread_create(&warm, nullptr, nothing, nullptr) == 0);
    REQUIRE(pthread_join(warm, nullptr) == 0);
    usage before = measure();
    long not_canceled = 0;
    for (int i = 0; i < 10000; ++i) {
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, wait_forever, nullptr) == 0);
        REQUIRE(pthread_cancel(thread) == 0);
        REQUIRE(zt_thread_ended(thread, 20000));
        void *result = nullptr;
        REQUIRE(pthread_join(thread, &result) == 0);
        if (result != PTHREAD_CANCELED) ++not_canceled;
    }
    usage after = measure();
    report("cancel/join x10000", before, after);
    CHECK(not_canceled == 0);
    check_no_growth(before, after);
}
