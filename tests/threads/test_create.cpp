// Thread creation and the start wrapper: what a new thread finds when its
// start routine runs, the exit code of a returned value, detached threads
// releasing their own records, record reuse, and every failure path.
#include <catch2/catch.hpp>

#include <string.h>

#include "../core/core_test.h"

namespace {

// What a start routine sees at its first instruction.
struct first_look {
    int windows_priority;
    int record_priority;
    int policy;
    pthread_t self;
    DWORD thread_id;
};

void *look_around(void *arg) {
    first_look *seen = static_cast<first_look *>(arg);
    seen->windows_priority = GetThreadPriority(GetCurrentThread());
    sched_param param = {-99};
    seen->self = pthread_self();
    seen->policy = -1;
    pthread_getschedparam(seen->self, &seen->policy, &param);
    seen->record_priority = param.sched_priority;
    seen->thread_id = GetCurrentThreadId();
    return reinterpret_cast<void *>(42);
}

void *return_arg(void *arg) { return arg; }

void *wait_for(void *event) {
    WaitForSingleObject(event, ZT_PATIENCE_MS);
    return nullptr;
}

int mapped(int priority) {
    if (priority > -15 && priority < -2) return -2;
    if (priority > 2 && priority < 15) return 2;
    return priority;
}

struct attr_guard {
    pthread_attr_t attr = nullptr;
    attr_guard() { pthread_attr_init(&attr); }
    ~attr_guard() { pthread_attr_destroy(&attr); }
};

// Polls (bounded) until a handle fails validation: a detached thread's record
// is released by the thread's own thread detach, shortly after it ends.
bool becomes_stale(pthread_t thread) {
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    while (pthread_kill(thread, 0) != ESRCH) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

void create_and_join() {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_arg, nullptr) == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
}

}  // namespace

TEST_CASE("with null attributes the thread is joinable at normal priority and returns its value") {
    first_look seen{};
    pthread_t thread;
    zelk_testing_reset();
    REQUIRE(pthread_create(&thread, nullptr, look_around, &seen) == 0);
    // Null attributes leave the Windows priority alone, and the thread is
    // started running: no resume.
    CHECK(zelk_testing_count(ZELK_OP_SetThreadPriority) == 0);
    CHECK(zelk_testing_count(ZELK_OP_ResumeThread) == 0);
    REQUIRE(zt_thread_ended(thread));

    DWORD code = 0;
    REQUIRE(GetExitCodeThread(pthread_getw32threadhandle_np(thread), &code));
    CHECK(code == 42);
    CHECK(seen.windows_priority == THREAD_PRIORITY_NORMAL);
    CHECK(seen.record_priority == 0);
    CHECK(seen.policy == SCHED_OTHER);
    CHECK(pthread_equal(seen.self, thread) == 1);
    CHECK(seen.thread_id == GetThreadId(pthread_getw32threadhandle_np(thread)));

    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == reinterpret_cast<void *>(42));
}

TEST_CASE("an explicitly scheduled thread has its priority before its first instruction") {
    int priority = GENERATE(-15, -14, -3, -2, -1, 0, 1, 2, 3, 7, 14, 15);
    INFO("priority " << priority);
    attr_guard a;
    sched_param param = {priority};
    REQUIRE(pthread_attr_setinheritsched(&a.attr, PTHREAD_EXPLICIT_SCHED) == 0);
    REQUIRE(pthread_attr_setschedparam(&a.attr, &param) == 0);

    first_look seen{};
    pthread_t thread;
    zt_call_window window;
    REQUIRE(pthread_create(&thread, &a.attr, look_around, &seen) == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    CHECK(seen.record_priority == priority);
    CHECK(seen.windows_priority == mapped(priority));
    // Only a thread with a priority other than the normal one to get starts
    // suspended and is resumed once it has it.
    CHECK(window.count(ZELK_OP_ResumeThread) == (priority != 0 ? 1 : 0));
}

namespace {

// What a thread started running sees of its own handle at its first instruction.
struct early_look {
    void *handle;
    int alive;
    DWORD record_id, own_id;
};

void *look_at_own_handle(void *arg) {
    early_look *seen = static_cast<early_look *>(arg);
    pthread_t self = pthread_self();
    seen->handle = pthread_getw32threadhandle_np(self);
    seen->alive = pthread_kill(self, 0);
    seen->record_id = zelk_record_of(self)->thread_id;
    seen->own_id = GetCurrentThreadId();
    return nullptr;
}

// Lets a creator held just before it publishes go on once the new thread has
// been seen waiting (a counted pause or sleep), or after the tests' patience.
struct held_creator {
    HANDLE reached, release;
    volatile LONG saw_wait;
};

unsigned __stdcall release_once_the_thread_waits(void *arg) {
    held_creator *held = static_cast<held_creator *>(arg);
    if (WaitForSingleObject(held->reached, ZT_PATIENCE_MS) == WAIT_OBJECT_0) {
        long long until = zt_now_ms() + ZT_PATIENCE_MS;
        while (zt_now_ms() < until && held->saw_wait == 0) {
            if (zelk_testing_count(ZELK_OP_pause) + zelk_testing_count(ZELK_OP_Sleep) > 0)
                InterlockedExchange(&held->saw_wait, 1);
            else
                Sleep(1);
        }
    }
    SetEvent(held->release);
    return 0;
}

}  // namespace

TEST_CASE("a thread started running waits until its creator has published its id and handle") {
    held_creator held = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                         CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    zelk_testing_reset();
    HANDLE watcher = zt_start_foreign_thread(release_once_the_thread_waits, &held);
    REQUIRE(watcher);
    // The creator stops right before it publishes the new thread's handle.
    zelk_testing_hold(ZELK_OP_publish, 1, GetCurrentThreadId(), held.reached, held.release);
    early_look seen{};
    pthread_t thread;
    int created = pthread_create(&thread, nullptr, look_at_own_handle, &seen);
    bool watched = zt_wait(watcher);
    long resumes = zelk_testing_count(ZELK_OP_ResumeThread);
    zelk_testing_reset();
    CloseHandle(watcher);
    CloseHandle(held.reached);
    CloseHandle(held.release);
    REQUIRE(created == 0);
    void *handle = pthread_getw32threadhandle_np(thread);
    REQUIRE(zt_join(thread));

    CHECK(watched);
    CHECK(held.saw_wait == 1);  // the thread got there first, and waited
    CHECK(resumes == 0);
    CHECK(seen.handle == handle);
    CHECK(seen.handle != nullptr);
    CHECK(seen.alive == 0);
    CHECK(seen.record_id == seen.own_id);
}

TEST_CASE("an inheriting thread takes its creator's record priority, not the attribute's") {
    attr_guard a;
    sched_param param = {2};
    REQUIRE(pthread_attr_setschedparam(&a.attr, &param) == 0);
    REQUIRE(pthread_attr_setinheritsched(&a.attr, PTHREAD_INHERIT_SCHED) == 0);

    pthread_t self = pthread_self();
    sched_param creator = {-1};
    REQUIRE(pthread_setschedparam(self, SCHED_OTHER, &creator) == 0);

    first_look seen{};
    pthread_t thread;
    int rc = pthread_create(&thread, &a.attr, look_around, &seen);
    creator.sched_priority = 0;
    REQUIRE(pthread_setschedparam(self, SCHED_OTHER, &creator) == 0);
    REQUIRE(rc == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    CHECK(seen.record_priority == -1);
    CHECK(seen.windows_priority == THREAD_PRIORITY_BELOW_NORMAL);
}

namespace {

struct foreign_creator {
    pthread_attr_t attr;
    int rc;
    first_look seen;
    pthread_t thread;
    long fail_event;  // which CreateEventA of this thread fails (0: none)
};

unsigned __stdcall create_from_foreign(void *arg) {
    foreign_creator *c = static_cast<foreign_creator *>(arg);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    if (c->fail_event) {
        zelk_testing_fail_only_on_thread(GetCurrentThreadId());
        zelk_testing_fail(ZELK_OP_CreateEventA, c->fail_event, 1);
    }
    c->rc = pthread_create(&c->thread, &c->attr, look_around, &c->seen);
    zelk_testing_reset();
    if (c->rc == 0) pthread_join(c->thread, nullptr);
    return 0;
}

}  // namespace

TEST_CASE("a foreign creator passes on the Windows priority its implicit record reports") {
    attr_guard a;
    REQUIRE(pthread_attr_setinheritsched(&a.attr, PTHREAD_INHERIT_SCHED) == 0);
    foreign_creator c{};
    c.attr = a.attr;
    REQUIRE(zt_run_foreign(create_from_foreign, &c));
    REQUIRE(c.rc == 0);
    CHECK(c.seen.record_priority == THREAD_PRIORITY_ABOVE_NORMAL);
    CHECK(c.seen.windows_priority == THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST_CASE("inheriting from a creator that cannot get a record fails with EAGAIN and leaks nothing") {
    attr_guard a;
    REQUIRE(pthread_attr_setinheritsched(&a.attr, PTHREAD_INHERIT_SCHED) == 0);
    // One pooled record, with its cancel event, for the new thread: the
    // creator's record is then the only one made, and makes the first event.
    zt_pool_drain drain;
    REQUIRE(drain.emptied);
    create_and_join();
    REQUIRE(zt_pool_length() == 1);
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);

    foreign_creator c{};
    c.attr = a.attr;
    c.thread.reuse_count = 77;
    c.fail_event = 1;
    REQUIRE(zt_run_foreign(create_from_foreign, &c));
    CHECK(c.rc == EAGAIN);
    CHECK(c.thread.reuse_count == 0);
    // The creator's record would have been released at its thread detach had it been made.
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) <= memory + 1);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
}

TEST_CASE("a refused priority change still starts the thread, at the default priority") {
    attr_guard a;
    sched_param param = {2};
    REQUIRE(pthread_attr_setschedparam(&a.attr, &param) == 0);
    first_look seen{};
    pthread_t thread;
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_SetThreadPriority, 1, 1);
    int rc = pthread_create(&thread, &a.attr, look_around, &seen);
    zelk_testing_reset();
    REQUIRE(rc == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    CHECK(seen.record_priority == 0);
    CHECK(seen.windows_priority == THREAD_PRIORITY_NORMAL);
}

TEST_CASE("a detached thread's record is released by the thread's own end") {
    attr_guard a;
    REQUIRE(pthread_attr_setdetachstate(&a.attr, PTHREAD_CREATE_DETACHED) == 0);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, &a.attr, wait_for, go) == 0);
    CHECK(pthread_join(thread, nullptr) == EINVAL);
    CHECK(pthread_kill(thread, 0) == 0);
    SetEvent(go);
    CHECK(becomes_stale(thread));
    CloseHandle(go);
}

TEST_CASE("after the first cycle, creating and ending a thread allocates no new record") {
    attr_guard detached;
    REQUIRE(pthread_attr_setdetachstate(&detached.attr, PTHREAD_CREATE_DETACHED) == 0);
    bool use_detached = GENERATE(false, true);
    INFO((use_detached ? "detached" : "joined"));

    auto cycle = [&]() -> long {
        zelk_testing_reset();
        pthread_t thread;
        if (use_detached) {
            // The record turns stale before its thread detach has finished
            // (the thread handle is closed after the record is pooled), so
            // the cycle ends only once the Windows thread has.
            HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            REQUIRE(pthread_create(&thread, &detached.attr, wait_for, go) == 0);
            HANDLE own = GetCurrentProcess(), ended = nullptr;
            REQUIRE(DuplicateHandle(own, (HANDLE)pthread_getw32threadhandle_np(thread), own, &ended,
                                    SYNCHRONIZE, FALSE, 0));
            SetEvent(go);
            CHECK(becomes_stale(thread));
            CHECK(zt_wait(ended));
            CloseHandle(ended);
            CloseHandle(go);
        } else {
            REQUIRE(pthread_create(&thread, nullptr, return_arg, nullptr) == 0);
            REQUIRE(pthread_join(thread, nullptr) == 0);
        }
        return zelk_testing_count(ZELK_OP_calloc);
    };

    long first_calloc = cycle();
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    for (int i = 0; i < 4; ++i) {
        long calloc_calls = cycle();
        // Records are never freed while the library is attached: a new one would
        // stay live in the pool.
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
        CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
        CHECK(calloc_calls <= first_calloc);
    }
}

TEST_CASE("a record fresh from an empty pool is counted as one calloc, a pooled one as none") {
    create_and_join();
    zelk_testing_reset();
    create_and_join();
    long pooled = zelk_testing_count(ZELK_OP_calloc);
    // The pooled record kept its cancel lock too: nothing at all from the heap.
    CHECK(pooled == 0);

    long fresh = -1;
    {
        zt_pool_drain drain;
        REQUIRE(drain.emptied);
        zelk_testing_reset();
        create_and_join();
        fresh = zelk_testing_count(ZELK_OP_calloc);
    }
    // The record, and the cancel lock its thread's end takes for the first time.
    CHECK(fresh == pooled + 2);
}

namespace {

// Returns with a cancel request recorded and never acted on: its record's
// cancel event is left set.
void *leave_a_cancel_pending(void *) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());
    return nullptr;
}

struct one_wait {
    HANDLE never;
    int result;
};

void *wait_once_cancelably(void *arg) {
    one_wait *wait = static_cast<one_wait *>(arg);
    wait->result = pthreadCancelableTimedWait(wait->never, 1);
    return nullptr;
}

}  // namespace

TEST_CASE("a thread on a pooled record makes and closes no kernel object but its own, and finds "
          "no cancel its record's last thread was sent") {
    bool cancel_left = GENERATE(false, true);
    INFO((cancel_left ? "the last thread left a cancel pending" : "the last thread just returned"));
    zt_pool_drain drain;
    REQUIRE(drain.emptied);
    pthread_t first;
    REQUIRE(pthread_create(&first, nullptr, cancel_left ? leave_a_cancel_pending : return_arg,
                           nullptr) == 0);
    REQUIRE(pthread_join(first, nullptr) == 0);
    REQUIRE(zt_pool_length() == 1);

    one_wait wait = {CreateEventA(nullptr, TRUE, FALSE, nullptr), -1};
    zt_call_window window;
    pthread_t second;
    REQUIRE(pthread_create(&second, nullptr, wait_once_cancelably, &wait) == 0);
    void *value = nullptr;
    REQUIRE(pthread_join(second, &value) == 0);
    long made = window.count(ZELK_OP_CreateEventA) + window.count(ZELK_OP_calloc);
    long closed = window.count(ZELK_OP_CloseHandle);
    long resets = window.count(ZELK_OP_ResetEvent);
    CloseHandle(wait.never);

    CHECK(second.record == first.record);
    CHECK(value == nullptr);  // not cancelled
    CHECK(wait.result == ETIMEDOUT);
    CHECK(made == 0);
    CHECK(closed == 1);  // the thread's handle
    // The kept event is reset only when a cancel may have set it.
    CHECK(resets == (cancel_left ? 1 : 0));
}

TEST_CASE("every failure of pthread_create returns EAGAIN, clears the reuse word and leaks nothing") {
    struct row {
        int op;
        long nth;
        bool empty_pool;  // the failing call happens only when no record is pooled
        bool suspended;   // only a thread with a priority to get starts suspended
    };
    row r = GENERATE(row{ZELK_OP_malloc, 1, false, false},         // start parameters
                     row{ZELK_OP_CreateEventA, 1, true, false},    // a new record's cancel event
                     row{ZELK_OP_calloc, 1, true, false},          // the record itself
                     row{ZELK_OP_beginthreadex, 1, false, false},  // the Windows thread
                     row{ZELK_OP_ResumeThread, 1, false, true});   // a thread that never ran
    INFO("failing " << zelk_testing_op_name(r.op));
    attr_guard prioritised;
    sched_param param = {1};
    REQUIRE(pthread_attr_setschedparam(&prioritised.attr, &param) == 0);
    create_and_join();

    zt_pool_drain *drain = nullptr;
    if (r.empty_pool) {
        drain = new zt_pool_drain;
        REQUIRE(drain->emptied);
    }
    // A new record that could not be finished goes to the pool for the next
    // thread: only what is left outside the pool would be a leak.
    long memory = zt_memory_outside_pool();
    long handles = zt_handles_outside_pool();

    int sentinel = 0;
    pthread_t thread = {&sentinel, 55};
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(r.op, r.nth, 1);
    int rc = pthread_create(&thread, r.suspended ? &prioritised.attr : nullptr, return_arg, nullptr);
    long failed = zelk_testing_failed();
    zelk_testing_reset();

    CHECK(failed == 1);
    CHECK(rc == EAGAIN);
    CHECK(thread.record == &sentinel);
    CHECK(thread.reuse_count == 0);
    CHECK(zt_memory_outside_pool() == memory);
    CHECK(zt_handles_outside_pool() == handles);
    delete drain;

    // A failure after the record was taken puts it back: the next thread reuses it.
    zelk_testing_reset();
    create_and_join();
    CHECK(zelk_testing_count(ZELK_OP_calloc) <= 1);
}

TEST_CASE("a null handle pointer is refused with EINVAL and nothing is made") {
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    zelk_testing_reset();
    CHECK(pthread_create(nullptr, nullptr, return_arg, nullptr) == EINVAL);
    CHECK(zelk_testing_count(ZELK_OP_beginthreadex) == 0);
    CHECK(zelk_testing_count(ZELK_OP_calloc) + zelk_testing_count(ZELK_OP_malloc) == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
}

TEST_CASE("a stack size from the attributes starts the thread with that stack") {
    size_t size = GENERATE(size_t(0), size_t(64 * 1024), size_t(4 * 1024 * 1024));
    attr_guard a;
    REQUIRE(pthread_attr_setstacksize(&a.attr, size) == 0);
    struct probe {
        static void *body(void *) {
            // The reserved size of the stack this frame is on.
            MEMORY_BASIC_INFORMATION info = {};
            VirtualQuery(&info, &info, sizeof info);
            char *top = static_cast<char *>(info.BaseAddress) + info.RegionSize;
            return reinterpret_cast<void *>(top - static_cast<char *>(info.AllocationBase));
        }
    };
    pthread_t thread;
    REQUIRE(pthread_create(&thread, &a.attr, probe::body, nullptr) == 0);
    void *reserved = nullptr;
    REQUIRE(pthread_join(thread, &reserved) == 0);
    INFO("asked " << size << ", reserved " << reinterpret_cast<size_t>(reserved));
    if (size != 0) CHECK(reinterpret_cast<size_t>(reserved) >= size);
}

TEST_CASE("a cancel sent right after creation is not lost to the thread's start-up") {
    struct late {
        static void *body(void *event) {
            WaitForSingleObject(event, ZT_PATIENCE_MS);
            pthread_testcancel();
            return nullptr;
        }
    };
    for (int i = 0; i < 8; ++i) {
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, late::body, go) == 0);
        CHECK(pthread_cancel(thread) == 0);
        SetEvent(go);
        void *value = nullptr;
        REQUIRE(pthread_join(thread, &value) == 0);
        CHECK(value == PTHREAD_CANCELED);
        CloseHandle(go);
    }
}
