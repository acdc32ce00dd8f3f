// The fault-injection sweep: for every creation path, each platform call that
// the path makes is made to fail in turn (the 1st call of an operation, then the
// 2nd, ... until the path makes no such call any more). Each time the creation
// either succeeds (the failed call was not fatal) or returns one of its
// documented errors and leaves the caller's handle unusable; nothing leaks
// (heap blocks and kernel handles balance); and the same creation succeeds
// right afterwards.
#include <catch2/catch.hpp>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <semaphore.h>

#include "zelk_test.h"

namespace {

// One creation path: makes an object into *word, returns 0 or an error number;
// undo destroys what a successful create made.
struct creation_path {
    const char *name;
    int (*create)(void **word);
    void (*undo)(void **word);
    int allowed[3];  // documented errors of the path (0 ends the list)
};

int sem_errno(int rc) { return rc == 0 ? 0 : errno; }
void *quick_thread(void *arg) { return arg; }

pthread_t created_thread;

const char *swept_sem_name() {
    static char name[64];
    if (!name[0]) snprintf(name, sizeof name, "/zelk-fault-sweep-%lu", GetCurrentProcessId());
    return name;
}

const creation_path paths[] = {
    {"pthread_mutex_init",
     [](void **w) { return pthread_mutex_init((pthread_mutex_t *)w, nullptr); },
     [](void **w) { pthread_mutex_destroy((pthread_mutex_t *)w); }, {ENOMEM, ENOSPC}},
    {"recursive mutex, lazily",
     [](void **w) {
         pthread_mutex_t *m = (pthread_mutex_t *)w;
         *m = ZELK_RECURSIVE_MUTEX_INITIALIZER;
         int rc = pthread_mutex_trylock(m);
         if (rc == 0) pthread_mutex_unlock(m);
         return rc;
     },
     [](void **w) { pthread_mutex_destroy((pthread_mutex_t *)w); }, {ENOMEM, ENOSPC}},
    {"robust mutex",
     [](void **w) {
         pthread_mutexattr_t attr;
         int rc = pthread_mutexattr_init(&attr);
         if (rc != 0) return rc;
         rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
         if (rc == 0) rc = pthread_mutex_init((pthread_mutex_t *)w, &attr);
         pthread_mutexattr_destroy(&attr);
         if (rc == 0) rc = pthread_mutex_lock((pthread_mutex_t *)w);
         if (rc == 0) rc = pthread_mutex_unlock((pthread_mutex_t *)w);
         return rc;
     },
     [](void **w) { pthread_mutex_destroy((pthread_mutex_t *)w); }, {ENOMEM, ENOSPC}},
    {"pthread_cond_init",
     [](void **w) { return pthread_cond_init((pthread_cond_t *)w, nullptr); },
     [](void **w) { pthread_cond_destroy((pthread_cond_t *)w); }, {ENOMEM, ENOSPC}},
    {"sem_init",
     [](void **w) { return sem_errno(sem_init((sem_t *)w, 0, 1)); },
     [](void **w) { sem_destroy((sem_t *)w); }, {ENOMEM, ENOSPC}},
    {"pthread_rwlock_init",
     [](void **w) { return pthread_rwlock_init((pthread_rwlock_t *)w, nullptr); },
     [](void **w) { pthread_rwlock_destroy((pthread_rwlock_t *)w); }, {ENOMEM, ENOSPC}},
    {"pthread_barrier_init",
     [](void **w) { return pthread_barrier_init((pthread_barrier_t *)w, nullptr, 2); },
     [](void **w) { pthread_barrier_destroy((pthread_barrier_t *)w); }, {ENOMEM}},
    {"pthread_spin_init",
     [](void **w) { return pthread_spin_init((pthread_spinlock_t *)w, PTHREAD_PROCESS_PRIVATE); },
     [](void **w) { pthread_spin_destroy((pthread_spinlock_t *)w); }, {ENOMEM, ENOSPC}},
    {"pthread_key_create",
     [](void **w) { return pthread_key_create((pthread_key_t *)w, [](void *) {}); },
     [](void **w) { pthread_key_delete(*(pthread_key_t *)w); }, {ENOMEM, EAGAIN}},
    {"pthread_attr_init",
     [](void **w) { return pthread_attr_init((pthread_attr_t *)w); },
     [](void **w) { pthread_attr_destroy((pthread_attr_t *)w); }, {ENOMEM}},
    {"pthread_mutexattr_init",
     [](void **w) { return pthread_mutexattr_init((pthread_mutexattr_t *)w); },
     [](void **w) { pthread_mutexattr_destroy((pthread_mutexattr_t *)w); }, {ENOMEM}},
    {"pthread_condattr_init",
     [](void **w) { return pthread_condattr_init((pthread_condattr_t *)w); },
     [](void **w) { pthread_condattr_destroy((pthread_condattr_t *)w); }, {ENOMEM}},
    {"pthread_rwlockattr_init",
     [](void **w) { return pthread_rwlockattr_init((pthread_rwlockattr_t *)w); },
     [](void **w) { pthread_rwlockattr_destroy((pthread_rwlockattr_t *)w); }, {ENOMEM}},
    {"pthread_barrierattr_init",
     [](void **w) { return pthread_barrierattr_init((pthread_barrierattr_t *)w); },
     [](void **w) { pthread_barrierattr_destroy((pthread_barrierattr_t *)w); }, {ENOMEM}},
    {"sem_open",
     [](void **w) {
         sem_t *sem = sem_open(swept_sem_name(), O_CREAT, 0600, 1);
         if (sem == SEM_FAILED) return errno;
         *w = sem;
         return 0;
     },
     [](void **w) {
         sem_unlink(swept_sem_name());
         sem_close((sem_t *)*w);
     }, {ENOMEM, ENOSPC, EINVAL}},
    {"pthread_setname_np",
     [](void **) { return pthread_setname_np(pthread_self(), "swept"); },
     [](void **) { pthread_setname_np(pthread_self(), ""); }, {ENOMEM, EINVAL}},
    {"pthread_create",
     [](void **) { return pthread_create(&created_thread, nullptr, quick_thread, nullptr); },
     [](void **) { pthread_join(created_thread, nullptr); }, {EAGAIN}},
    {"pthread_create on chosen processors",
     [](void **) {
         pthread_attr_t attr;
         if (pthread_attr_init(&attr) != 0) return ENOMEM;
         // The lowest processor the process may use: processor 0 may be
         // outside its mask (taskset, a job object).
         DWORD_PTR process_mask = 1, system_mask = 1;
         GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
         int lowest = 0;
         while (lowest < 63 && process_mask != 0 && !(process_mask & ((DWORD_PTR)1 << lowest))) lowest++;
         cpu_set_t set;
         CPU_ZERO(&set);
         CPU_SET(lowest, &set);
         int rc = pthread_attr_setaffinity_np(&attr, sizeof set, &set);
         if (rc == 0) rc = pthread_create(&created_thread, &attr, quick_thread, nullptr);
         pthread_attr_destroy(&attr);
         return rc;
     },
     [](void **) { pthread_join(created_thread, nullptr); }, {EAGAIN, EINVAL, ENOMEM}},
    {"pthread_getattr_np",
     [](void **w) { return pthread_getattr_np(pthread_self(), (pthread_attr_t *)w); },
     [](void **w) { pthread_attr_destroy((pthread_attr_t *)w); }, {ENOMEM}},
};

// Calls that give something back: a failure there cannot be undone by the
// library (the object stays with Windows), so they are not part of a sweep.
bool releases(int op) {
    return op == ZELK_OP_CloseHandle || op == ZELK_OP_FreeLibrary || op == ZELK_OP_TlsFree ||
           op == ZELK_OP_UnmapViewOfFile || op == ZELK_OP_ReleaseMutex;
}

bool allowed(const creation_path &path, int rc) {
    for (int error : path.allowed)
        if (error != 0 && error == rc) return true;
    return false;
}

}  // namespace

TEST_CASE("every creation path survives each of its platform calls failing") {
    // Warm up: the main thread's own record and one pooled thread record exist
    // before anything is counted, so that the balances below compare like with like.
    (void)pthread_self();
    void *warm = nullptr;
    for (const creation_path &path : paths) {
        REQUIRE(path.create(&warm) == 0);
        path.undo(&warm);
    }

    long points = 0;
    for (const creation_path &path : paths) {
        for (int op = 0; op < ZELK_OP_COUNT; ++op) {
            if (releases(op)) continue;
            for (long nth = 1; nth <= 64; ++nth) {
                long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
                long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
                void *word = (void *)(size_t)0x5A5A5A5A;
                zelk_testing_reset();
                // Only the creating thread's calls fail: a new thread's own start-up is not
                // part of its creator's path.
                zelk_testing_fail_only_on_thread(GetCurrentThreadId());
                zelk_testing_fail(op, nth, 1);
                int rc = path.create(&word);
                long failed = zelk_testing_failed();
                zelk_testing_reset();
                if (failed == 0) {
                    if (rc == 0) path.undo(&word);
                    break;  // the path makes fewer than nth calls of this operation
                }
                ++points;
                INFO(path.name << ": call " << nth << " of " << zelk_testing_op_name(op)
                               << " failed, result " << rc);
                if (rc == 0) {
                    path.undo(&word);
                } else {
                    CHECK(allowed(path, rc));
                }
                CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
                CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
                void *again = nullptr;
                CHECK(path.create(&again) == 0);
                path.undo(&again);
            }
        }
    }
    printf("fault sweep: %ld fault points over %d creation paths\n", points,
           (int)(sizeof paths / sizeof paths[0]));
    CHECK(points > 0);
}

TEST_CASE("an implicit record survives each of its platform calls failing") {
    struct probe {
        static unsigned __stdcall body(void *out) {
            pthread_t self = pthread_self();
            *(void **)out = self.record;
            return 0;
        }
    };
    long points = 0;
    for (int op = 0; op < ZELK_OP_COUNT; ++op) {
        if (releases(op)) continue;
        for (long nth = 1; nth <= 16; ++nth) {
            long memory = zt_memory_outside_pool();
            long handles = zt_handles_outside_pool();
            void *record = (void *)1;
            unsigned thread_id = 0;
            HANDLE thread = (HANDLE)_beginthreadex(nullptr, 0, probe::body, &record,
                                                   CREATE_SUSPENDED, &thread_id);
            REQUIRE(thread != nullptr);
            zelk_testing_reset();
            zelk_testing_fail_only_on_thread(thread_id);
            zelk_testing_fail(op, nth, 1);
            ResumeThread(thread);
            REQUIRE(zt_wait(thread));
            CloseHandle(thread);
            long failed = zelk_testing_failed();
            zelk_testing_reset();
            if (failed == 0) break;
            ++points;
            INFO("call " << nth << " of " << zelk_testing_op_name(op) << " failed");
            // The thread ended: whether or not it got a record, nothing is
            // left behind outside the pool (where a record it took waits
            // with what it keeps).
            CHECK(zt_memory_outside_pool() == memory);
            CHECK(zt_handles_outside_pool() == handles);
        }
    }
    printf("implicit record sweep: %ld fault points\n", points);
    CHECK(points > 0);
}

namespace {

void *give_back(void *arg) { return arg; }
void ignore_value(void *) {}

// What the library holds while it is detached: the baseline that a failed or a
// successful attach followed by a detach must come back to.
struct holdings {
    long memory, handles, modules;
};

holdings held_now() {
    return {zelk_testing_live(ZELK_LIVE_MEMORY), zelk_testing_live(ZELK_LIVE_HANDLES),
            zelk_testing_live(ZELK_LIVE_MODULES)};
}

// Uses every layer that attach builds: the caller's record, both library keys
// (a key with a destructor, a cleanup handler), a mutex made lazily, a thread.
bool library_works() {
    pthread_t self = pthread_self();
    if (self.record == nullptr) return false;
    pthread_key_t key;
    if (pthread_key_create(&key, ignore_value) != 0) return false;
    bool works = pthread_setspecific(key, &key) == 0 && pthread_getspecific(key) == &key;
    pthread_setspecific(key, nullptr);
    works = pthread_key_delete(key) == 0 && works;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    works = pthread_mutex_lock(&mutex) == 0 && pthread_mutex_unlock(&mutex) == 0 &&
            pthread_mutex_destroy(&mutex) == 0 && works;
    volatile LONG handled = 0;
    pthread_cleanup_push([](void *flag) { InterlockedIncrement((volatile LONG *)flag); },
                         (void *)&handled);
    pthread_cleanup_pop(1);
    works = handled == 1 && works;
    pthread_t thread;
    void *result = nullptr;
    if (pthread_create(&thread, nullptr, give_back, &mutex) != 0) return false;
    works = zt_thread_ended(thread) && pthread_join(thread, &result) == 0 && result == &mutex &&
            works;
    return works;
}

}  // namespace

TEST_CASE("process attach survives each of its platform calls failing, and a later attach works") {
    REQUIRE(library_works());
    long points = 0, refused = 0;
    for (int op = 0; op < ZELK_OP_COUNT; ++op) {
        if (releases(op)) continue;
        for (long nth = 1; nth <= 64; ++nth) {
            REQUIRE(pthread_zelk_process_detach_np() == TRUE);
            REQUIRE(zelk_testing_global("attached") == 0);
            holdings detached = held_now();

            zelk_testing_reset();
            zelk_testing_fail_only_on_thread(GetCurrentThreadId());
            zelk_testing_fail(op, nth, 1);
            int rc = pthread_zelk_process_attach_np();
            long failed = zelk_testing_failed();
            zelk_testing_reset();
            long attached = zelk_testing_global("attached");
            INFO("call " << nth << " of " << zelk_testing_op_name(op) << " failed, result " << rc);
            // Attached and TRUE, or detached and FALSE: never a half-built library.
            CHECK(((rc == TRUE && attached == 1) || (rc == FALSE && attached == 0)));
            if (failed != 0) {
                ++points;
                if (rc == FALSE) ++refused;
            }

            // Detach gives back everything either attach took, failed or not.
            CHECK(pthread_zelk_process_detach_np() == TRUE);
            holdings after = held_now();
            CHECK(after.memory == detached.memory);
            CHECK(after.handles == detached.handles);
            CHECK(after.modules == detached.modules);

            REQUIRE(pthread_zelk_process_attach_np() == TRUE);
            CHECK(library_works());
            if (failed == 0) break;  // attach makes fewer than nth calls of this operation
        }
    }
    printf("attach sweep: %ld fault points, %ld refused attaches\n", points, refused);
    CHECK(points > 0);
    CHECK(refused > 0);
}

TEST_CASE("a thread whose resume fails is ended without harm to the process, time after time") {
    // The new thread exists but never ran its start routine: pthread_create
    // must end it without leaving the process unable to start or run threads.
    // Only a thread with a priority (or processors) to get starts suspended.
    pthread_attr_t prioritised;
    REQUIRE(pthread_attr_init(&prioritised) == 0);
    sched_param param = {1};
    REQUIRE(pthread_attr_setschedparam(&prioritised, &param) == 0);
    pthread_t warm;
    REQUIRE(pthread_create(&warm, &prioritised, give_back, nullptr) == 0);
    REQUIRE(pthread_join(warm, nullptr) == 0);
    long refused = 0, later_failures = 0;
    for (int round = 0; round < 200; ++round) {
        long memory = zt_memory_outside_pool();
        long handles = zt_handles_outside_pool();
        pthread_t thread;
        zelk_testing_reset();
        zelk_testing_fail_only_on_thread(GetCurrentThreadId());
        zelk_testing_fail(ZELK_OP_ResumeThread, 1, 1);
        int rc = pthread_create(&thread, &prioritised, give_back, nullptr);
        zelk_testing_reset();
        if (rc == EAGAIN) ++refused;
        CHECK(zt_memory_outside_pool() == memory);
        CHECK(zt_handles_outside_pool() == handles);
        void *result = nullptr;
        if (pthread_create(&thread, nullptr, give_back, &result) != 0 || !zt_thread_ended(thread) ||
            pthread_join(thread, &result) != 0 || result != &result)
            ++later_failures;
    }
    CHECK(refused == 200);
    CHECK(later_failures == 0);
    CHECK(pthread_attr_destroy(&prioritised) == 0);
}
