// Thread stacks: the reservation a thread gets for the size it asks, the
// smallest size, a stack of the caller's (refused), the guard size, and
// pthread_getattr_np's report of a running thread.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

struct stack_seen {
    char *low;
    size_t size;
};

// The reservation holding the caller's frame: from its allocation base up to
// the top of the committed region the frame is in.
stack_seen own_stack() {
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(&info, &info, sizeof info);
    char *top = static_cast<char *>(info.BaseAddress) + info.RegionSize;
    return {static_cast<char *>(info.AllocationBase),
            static_cast<size_t>(top - static_cast<char *>(info.AllocationBase))};
}

struct attr_guard {
    pthread_attr_t attr = nullptr;
    attr_guard() { REQUIRE(pthread_attr_init(&attr) == 0); }
    ~attr_guard() { pthread_attr_destroy(&attr); }
};

// What a thread saw of itself: its stack by query and by pthread_getattr_np.
struct self_report {
    stack_seen seen;
    int getattr_rc;
    void *reported_low;
    size_t reported_size;
    int detachstate;
    HANDLE done;  // set once the report is complete (for detached threads)
    HANDLE go;    // the thread waits for it before it returns (when not null)
};

void *report_self(void *arg) {
    self_report *r = static_cast<self_report *>(arg);
    r->seen = own_stack();
    pthread_attr_t attr;
    r->getattr_rc = pthread_getattr_np(pthread_self(), &attr);
    if (r->getattr_rc == 0) {
        pthread_attr_getstack(&attr, &r->reported_low, &r->reported_size);
        pthread_attr_getdetachstate(&attr, &r->detachstate);
        pthread_attr_destroy(&attr);
    }
    if (r->done) SetEvent(r->done);
    if (r->go) WaitForSingleObject(r->go, ZT_PATIENCE_MS);
    return nullptr;
}

}  // namespace

TEST_CASE("a thread's stack reservation is the size it asked for") {
    // Windows reserves in 64 KiB units; wine never reserves less than 1 MiB,
    // so below that a thread gets at least what it asked. 1.5 MiB lies below
    // the executable's default reservation (2 MiB): a size passed as the first
    // commit instead of the reservation would give 2 MiB.
    struct row {
        size_t asked;
        bool exact;
    };
    const row rows[] = {
        {PTHREAD_STACK_MIN, false},
        {PTHREAD_STACK_MIN + 1, false},
        {size_t(1) << 20, true},
        {size_t(0x180000), true},
        {size_t(3) << 20, true},
    };
    for (const row &r : rows) {
        attr_guard a;
        REQUIRE(pthread_attr_setstacksize(&a.attr, r.asked) == 0);
        self_report report = {};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &a.attr, report_self, &report) == 0);
        REQUIRE(zt_join(thread));
        INFO("asked " << r.asked << ", reserved " << report.seen.size);
        if (r.exact)
            CHECK(report.seen.size == r.asked);
        else
            CHECK(report.seen.size >= r.asked);
        CHECK(report.getattr_rc == 0);
        CHECK(report.reported_low == report.seen.low);
        CHECK(report.reported_size == report.seen.size);
    }
}

TEST_CASE("a stack of the caller's is stored, and pthread_create refuses it without making "
          "anything") {
    static char memory[4 * PTHREAD_STACK_MIN];
    attr_guard a;
    CHECK(pthread_attr_setstack(&a.attr, memory, PTHREAD_STACK_MIN - 1) == EINVAL);
    CHECK(pthread_attr_setstack(&a.attr, nullptr, sizeof memory) == EINVAL);
    CHECK(pthread_attr_setstack(&a.attr, (void *)(size_t)-4096, sizeof memory) == EINVAL);
    void *address = &address;
    size_t size = 1;
    REQUIRE(pthread_attr_getstack(&a.attr, &address, &size) == 0);
    CHECK(address == nullptr);  // the refusals kept the defaults
    CHECK(size == 0);

    REQUIRE(pthread_attr_setstack(&a.attr, memory, sizeof memory) == 0);
    REQUIRE(pthread_attr_getstack(&a.attr, &address, &size) == 0);
    CHECK(address == memory);
    CHECK(size == sizeof memory);
    CHECK(pthread_attr_getstack(&a.attr, nullptr, &size) == EINVAL);
    CHECK(pthread_attr_getstack(&a.attr, &address, nullptr) == EINVAL);

    long memory_live = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    zelk_testing_reset();
    pthread_t thread;
    CHECK(pthread_create(&thread, &a.attr, report_self, nullptr) == ENOTSUP);
    CHECK(zelk_testing_count(ZELK_OP_beginthreadex) == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_live);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);

    // The older pthread_attr_setstackaddr names a stack of the caller's too.
    attr_guard b;
    REQUIRE(pthread_attr_setstackaddr(&b.attr, memory + sizeof memory) == 0);
    CHECK(pthread_create(&thread, &b.attr, report_self, nullptr) == ENOTSUP);
}

TEST_CASE("the guard size is one page until set, and reads back what was set") {
    attr_guard a;
    size_t guard = 0;
    REQUIRE(pthread_attr_getguardsize(&a.attr, &guard) == 0);
    CHECK(guard == 4096);
    for (size_t asked : {size_t(0), size_t(1), size_t(65536)}) {
        REQUIRE(pthread_attr_setguardsize(&a.attr, asked) == 0);
        REQUIRE(pthread_attr_getguardsize(&a.attr, &guard) == 0);
        CHECK(guard == asked);
    }
    CHECK(pthread_attr_getguardsize(&a.attr, nullptr) == EINVAL);
}

TEST_CASE("pthread_getattr_np reports a running thread's stack, detach state and priority") {
    SECTION("a joinable thread with a priority, seen from outside and from itself") {
        attr_guard a;
        sched_param param = {2};
        REQUIRE(pthread_attr_setschedparam(&a.attr, &param) == 0);
        REQUIRE(pthread_attr_setstacksize(&a.attr, size_t(0x180000)) == 0);
        self_report report = {};
        report.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        report.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &a.attr, report_self, &report) == 0);
        REQUIRE(zt_wait(report.done));

        pthread_attr_t attr;
        REQUIRE(pthread_getattr_np(thread, &attr) == 0);
        void *low = nullptr;
        size_t size = 0, guard = 0;
        int detach = -1;
        sched_param got = {-99};
        CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);
        CHECK(pthread_attr_getdetachstate(&attr, &detach) == 0);
        CHECK(pthread_attr_getschedparam(&attr, &got) == 0);
        CHECK(pthread_attr_getguardsize(&attr, &guard) == 0);
        // The report is an ordinary attribute object: a thread can be made from it.
        pthread_t copy;
        self_report copy_report = {};
        CHECK(pthread_create(&copy, &attr, report_self, &copy_report) == 0);
        CHECK(zt_join(copy));
        CHECK(pthread_attr_destroy(&attr) == 0);

        SetEvent(report.go);
        REQUIRE(zt_join(thread));
        CloseHandle(report.done);
        CloseHandle(report.go);
        CHECK(low == report.seen.low);
        CHECK(size == report.seen.size);
        CHECK(size == size_t(0x180000));
        CHECK(detach == PTHREAD_CREATE_JOINABLE);
        CHECK(report.detachstate == PTHREAD_CREATE_JOINABLE);
        CHECK(got.sched_priority == 2);
        CHECK(guard == 4096);
        CHECK(copy_report.seen.size == size_t(0x180000));
    }
    SECTION("a detached thread") {
        attr_guard a;
        REQUIRE(pthread_attr_setdetachstate(&a.attr, PTHREAD_CREATE_DETACHED) == 0);
        self_report report = {};
        report.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &a.attr, report_self, &report) == 0);
        REQUIRE(zt_wait(report.done));
        CloseHandle(report.done);
        CHECK(report.getattr_rc == 0);
        CHECK(report.detachstate == PTHREAD_CREATE_DETACHED);
        CHECK(report.reported_low == report.seen.low);
    }
    SECTION("the main thread, which the library did not start") {
        stack_seen seen = own_stack();
        pthread_attr_t attr;
        REQUIRE(pthread_getattr_np(pthread_self(), &attr) == 0);
        void *low = nullptr;
        size_t size = 0;
        CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);
        CHECK(pthread_attr_destroy(&attr) == 0);
        CHECK(low == seen.low);
        CHECK(size == seen.size);
    }
    SECTION("bad arguments and an ended thread") {
        CHECK(pthread_getattr_np(pthread_self(), nullptr) == EINVAL);
        self_report report = {};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, report_self, &report) == 0);
        REQUIRE(zt_join(thread));
        long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
        pthread_attr_t attr = nullptr;
        CHECK(pthread_getattr_np(thread, &attr) == ESRCH);
        CHECK(attr == nullptr);
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    }
}
