// Thread stacks: the reservation a thread gets for the size it asks, the
// smallest size, a stack of the caller's (with exceptions thrown and caught on
// it wherever it lies; refused on x86), the guard size, and
// pthread_getattr_np's report of a running thread.
#include <catch2/catch.hpp>

#include <intrin.h>
#include <stdlib.h>

#include "zelk_test.h"

namespace {

// Compares the stack a thread finds itself on, by VirtualQuery, with the attributes it was created
// from and with what pthread_getattr_np says. A test fills an attribute object, starts report_self
// or run_on_own_stack with a record on its own frame, and reads the record once a join or an event
// shows that the thread has written it. The second routine runs on memory the test supplies, and
// tries deep frames, C++ and structured exceptions, exit and cancel there. Refusals by
// pthread_create are also checked against the library's test counters.
struct stack_seen {
    // Lowest address of the reservation, not of its committed part; low + size is the top, where
    // the stack begins.
    char *low;
    size_t size;
};

// The reservation holding the caller's frame: from its allocation base up to
// the top of the committed region the frame is in.
stack_seen own_stack() {
    // info is a local, so its own address lies in the stack being asked about. The stack grows
    // down from a committed region at its upper end: with an allocation base of 0x100000 and a
    // region of 0x3000 bytes at 0x27D000, top is 0x280000 and the size 0x180000.
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(&info, &info, sizeof info);
    char *top = static_cast<char *>(info.BaseAddress) + info.RegionSize;
    return {static_cast<char *>(info.AllocationBase),
            static_cast<size_t>(top - static_cast<char *>(info.AllocationBase))};
}

// Destroys the attribute object even when a failed REQUIRE throws out of the test. If the init
// itself fails, the constructor throws and the destructor does not run on an object that was never
// made.
struct attr_guard {
    pthread_attr_t attr = nullptr;
    attr_guard() { REQUIRE(pthread_attr_init(&attr) == 0); }
    ~attr_guard() { pthread_attr_destroy(&attr); }
};

// What a thread saw of itself: its stack by query and by pthread_getattr_np.
struct self_report {
    stack_seen seen;
    // When this is not 0, the three fields below keep the values the test gave them, zeros from "=
    // {}".
    int getattr_rc;
    void *reported_low;
    size_t reported_size;
    int detachstate;
    HANDLE done;  // set once the report is complete (for detached threads)
    HANDLE go;    // the thread waits for it before it returns (when not null)
};

// Start routine for threads on a stack the system reserved. With done and go both null it runs
// straight through, and the test learns of the end by joining.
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
    // Signalled after the last field is written, so a test that waited for done can read the
    // report while the thread still runs.
    if (r->done) SetEvent(r->done);
    // Keeps the thread alive while the test queries it from outside. The wait is bounded, so a
    // test that fails before setting go does not leave the thread blocked for good.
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
    // One byte past the minimum can only be met by rounding up, hence no exact match there.
    // 0x180000 is 24 units of 64 KiB and needs no rounding; 3 MiB covers the side above the
    // executable's default.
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
        // The report lives on this frame and is complete only when the thread has ended, so the
        // join comes before any read of it.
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

TEST_CASE("pthread_attr_setstack checks and stores the stack it is given") {
    static char memory[4 * PTHREAD_STACK_MIN];
    attr_guard a;
    // One byte under the smallest size, a null address, and an address 4096 bytes below the top of
    // the address space, from which a stack of this size would run past the end.
    CHECK(pthread_attr_setstack(&a.attr, memory, PTHREAD_STACK_MIN - 1) == EINVAL);
    CHECK(pthread_attr_setstack(&a.attr, nullptr, sizeof memory) == EINVAL);
    CHECK(pthread_attr_setstack(&a.attr, (void *)(size_t)-4096, sizeof memory) == EINVAL);
    // Both start with values that are not the defaults, so the checks below show that getstack
    // wrote them.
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
}

TEST_CASE("an address from pthread_attr_setstackaddr alone is refused by pthread_create") {
    static char memory[4 * PTHREAD_STACK_MIN];
    attr_guard a;
    // Gives the end of the buffer, the top of a stack that grows down, and no size to go with it.
    // The attribute call accepts this; the refusal comes at creation.
    REQUIRE(pthread_attr_setstackaddr(&a.attr, memory + sizeof memory) == 0);
    // Read after the attribute object was made, so its own memory is part of the baseline and only
    // what pthread_create leaves behind would change the count.
    long memory_live = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    zelk_testing_reset();
    pthread_t thread;
    // report_self would write through its null argument, so this call relies on the thread never
    // being started.
    CHECK(pthread_create(&thread, &a.attr, report_self, nullptr) == ENOTSUP);
    CHECK(zelk_testing_count(ZELK_OP_beginthreadex) == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_live);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
}

namespace {

// Where a stack of the caller's lies: static memory of the executable, which
// lies above the stacks Windows makes for threads; VirtualAlloc memory, from
// the bottom of the address space up or, with MEM_TOP_DOWN, from the top
// down; and the heap.
enum placement { ZT_STATIC, ZT_RESERVED, ZT_RESERVED_TOP_DOWN, ZT_HEAP };

constexpr size_t ZT_OWN_STACK_SIZE = 512 * 1024;
alignas(64) char zt_static_stack[ZT_OWN_STACK_SIZE];

char *take_stack(placement where) {
    switch (where) {
    case ZT_STATIC:
        return zt_static_stack;
    case ZT_RESERVED:
        return (char *)VirtualAlloc(nullptr, ZT_OWN_STACK_SIZE, MEM_RESERVE | MEM_COMMIT,
                                    PAGE_READWRITE);
    case ZT_RESERVED_TOP_DOWN:
        return (char *)VirtualAlloc(nullptr, ZT_OWN_STACK_SIZE,
                                    MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
    case ZT_HEAP:
        return (char *)malloc(ZT_OWN_STACK_SIZE);
    }
    return nullptr;
}

void give_back_stack(placement where, char *memory) {
    if (where == ZT_RESERVED || where == ZT_RESERVED_TOP_DOWN)
        VirtualFree(memory, 0, MEM_RELEASE);
    else if (where == ZT_HEAP)
        free(memory);
}

// What a thread on a stack of the caller's saw and did.
struct own_stack_run {
    char *low, *high;            // the memory given
    char *frame;                 // an address in the start routine's frame
    bool above_system_stack;     // the memory lies above the stack Windows made
    bool tib_on_stack;           // the thread block's bounds held the frame, within the memory
    bool deep_probe_ok;          // a large frame below it (stack probes) was usable
    int caught;                  // a C++ exception thrown and caught three frames down
    int filtered;                // a structured exception seen by the process filter
    DWORD filter_code;
    int getattr_rc;
    void *reported_low;
    size_t reported_size;
    int how;                     // 0 return, 1 pthread_exit, 2 cancelled at a cancellation point,
                                 // 3 cancelled asynchronously while it computes
    int cleanup_ran;
    int cleanup_caught;          // an exception thrown and caught inside the cleanup handler
    char *destructor_frame;      // an address in the key destructor's frame
    int destructor_caught;       // an exception thrown and caught inside the destructor
    HANDLE started;
};

struct cxx_error {
    int value;
};

// Called with 3 it recurses through 2 and 1 to 0, which throws 7, so the unwinder has to cross
// real frames on the supplied stack. The volatile pad, used again after the inner call, and
// noinline keep those frames from being merged away.
__attribute__((noinline)) void throw_down(int depth) {
    volatile char pad[256];
    pad[0] = (char)depth;
    if (depth == 0) throw cxx_error{7};
    throw_down(depth - 1);
    (void)pad[0];
}

int throw_and_catch() {
    try {
        throw_down(3);
    } catch (const cxx_error &e) {
        return e.value;
    }
    return 0;
}

__attribute__((noinline)) bool touch_deep() {
    // Larger than a page: the compiler probes it page by page.
    volatile char big[96 * 1024];
    // 98304 bytes are 24 pages, each written once; a page that could not be used would fault here.
    // The frame fits well within the 512 KiB the tests supply.
    for (size_t i = 0; i < sizeof big; i += 4096) big[i] = (char)i;
    return big[4096] == (char)4096;
}

// Declared apart from its definition to carry the attribute: only the 64-bit test installs the
// filter, so elsewhere it has no use.
[[maybe_unused]] LONG WINAPI count_filter(EXCEPTION_POINTERS *info);
// The filter gets no argument of the caller's, so the current run reaches it through this global.
// It is set before the thread is created and cleared after the join.
own_stack_run *filter_run = nullptr;
LONG WINAPI count_filter(EXCEPTION_POINTERS *info) {
    // Any other exception, or one raised while no run is set, is passed on as if this filter were
    // not there.
    if (info->ExceptionRecord->ExceptionCode != 0xE0005A4Bu || !filter_run)
        return EXCEPTION_CONTINUE_SEARCH;
    filter_run->filtered++;
    filter_run->filter_code = info->ExceptionRecord->ExceptionCode;
    // Resumes the thread after its RaiseException call, which passes flags 0 and so allows
    // continuing. The rest of run_on_own_stack depends on this.
    return EXCEPTION_CONTINUE_EXECUTION;
}

void note_cleanup(void *arg) {
    own_stack_run *r = static_cast<own_stack_run *>(arg);
    r->cleanup_ran = 1;
    r->cleanup_caught = throw_and_catch();
}

[[maybe_unused]] void note_destructor(void *arg);
void note_destructor(void *arg) {
    own_stack_run *r = static_cast<own_stack_run *>(arg);
    volatile char here = 0;
    r->destructor_frame = (char *)&here;
    r->destructor_caught = throw_and_catch();
}

pthread_key_t own_stack_key;

// The low end of the stack Windows made for the calling thread: the thread
// block's deallocation address, which stays the system stack's.
char *system_stack_low() {
    typedef VOID(WINAPI * limits_fn)(PULONG_PTR, PULONG_PTR);
    limits_fn limits = (limits_fn)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                         "GetCurrentThreadStackLimits");
    if (!limits) return nullptr;
    ULONG_PTR low = 0, high = 0;
    limits(&low, &high);
    return (char *)low;
}

// The calling thread's information block (NtCurrentTeb's read, without its
// header form, which trips GCC 12's array-bounds warning).
NT_TIB *own_tib() {
    NT_TIB *tib = nullptr;
#if defined(_WIN64)
    __asm__("movq %%gs:0x30, %0" : "=r"(tib));
#else
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
#endif
    return tib;
}

void *run_on_own_stack(void *arg) {
    own_stack_run *r = static_cast<own_stack_run *>(arg);
    volatile char here = 0;
    r->frame = (char *)&here;
    r->above_system_stack = r->low > system_stack_low();
    NT_TIB *tib = own_tib();
    char *tib_low = (char *)tib->StackLimit, *tib_high = (char *)tib->StackBase;
    r->tib_on_stack = tib_low <= r->frame && r->frame < tib_high && tib_low >= r->low &&
                      tib_high <= r->high;
    r->deep_probe_ok = touch_deep();
    r->caught = throw_and_catch();
    // A structured exception nobody on the stack handles reaches the
    // process's unhandled-exception filter, as on any thread.
    RaiseException(0xE0005A4Bu, 0, 0, nullptr);
    pthread_attr_t attr;
    r->getattr_rc = pthread_getattr_np(pthread_self(), &attr);
    if (r->getattr_rc == 0) {
        pthread_attr_getstack(&attr, &r->reported_low, &r->reported_size);
        pthread_attr_destroy(&attr);
    }
    (void)pthread_setspecific(own_stack_key, r);
    void *result = (void *)(size_t)40;
    pthread_cleanup_push(note_cleanup, r);
    if (r->how == 1) pthread_exit((void *)(size_t)41);
    if (r->how == 2) {
        SetEvent(r->started);
        for (int i = 0; i < 1000; ++i) {
            pthread_testcancel();
            Sleep(10);
        }
    }
    if (r->how == 3) {
        (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        SetEvent(r->started);
        // Only the program's own code runs here, for at most about 10 s of
        // processor cycles: the cancel lands in it.
        unsigned long long start = __rdtsc();
        volatile unsigned long spins = 0;
        while (__rdtsc() - start < 30000000000ull) spins = spins + 1;
    }
    pthread_cleanup_pop(0);
    return result;
}

}  // namespace

#if defined(_WIN64)
TEST_CASE("a thread on a stack of the caller's catches its own exceptions wherever the stack lies") {
    // Each placement with each way to end: the start routine's exceptions,
    // the cleanup handler's and the key destructor's are thrown and caught on
    // the caller's memory; a structured exception nobody catches reaches the
    // process filter.
    struct place_row {
        const char *what;
        placement where;
    };
    const place_row places[] = {
        {"static memory", ZT_STATIC},
        {"VirtualAlloc memory", ZT_RESERVED},
        {"VirtualAlloc memory from the top down", ZT_RESERVED_TOP_DOWN},
        {"heap memory", ZT_HEAP},
    };
    struct end_row {
        const char *what;
        int how;
        void *expected;
    };
    const end_row ends[] = {
        {"returns", 0, (void *)(size_t)40},
        {"exits", 1, (void *)(size_t)41},
        {"is cancelled", 2, PTHREAD_CANCELED},
        {"is cancelled asynchronously", 3, PTHREAD_CANCELED},
    };
    REQUIRE(pthread_key_create(&own_stack_key, note_destructor) == 0);
    LPTOP_LEVEL_EXCEPTION_FILTER old_filter = SetUnhandledExceptionFilter(count_filter);
    int above = 0, below = 0;
    for (const place_row &p : places) {
        for (const end_row &e : ends) {
            INFO("on " << p.what << ", the thread " << e.what);
            char *memory = take_stack(p.where);
            REQUIRE(memory != nullptr);
            own_stack_run run = {};
            run.low = memory;
            run.high = memory + ZT_OWN_STACK_SIZE;
            run.how = e.how;
            run.started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            filter_run = &run;
            attr_guard a;
            REQUIRE(pthread_attr_setstack(&a.attr, memory, ZT_OWN_STACK_SIZE) == 0);
            pthread_t thread;
            REQUIRE(pthread_create(&thread, &a.attr, run_on_own_stack, &run) == 0);
            if (e.how >= 2) {
                REQUIRE(zt_wait(run.started));
                REQUIRE(pthread_cancel(thread) == 0);
            }
            void *value = nullptr;
            bool joined = zt_join(thread, &value);
            filter_run = nullptr;
            CloseHandle(run.started);
            REQUIRE(joined);
            (run.above_system_stack ? above : below)++;
            CHECK(value == e.expected);
            CHECK(run.frame >= run.low);
            CHECK(run.frame < run.high);
            CHECK(run.tib_on_stack);
            CHECK(run.deep_probe_ok);
            CHECK(run.caught == 7);
            CHECK(run.filtered == 1);
            CHECK(run.getattr_rc == 0);
            CHECK(run.reported_low == (void *)memory);
            CHECK(run.reported_size == ZT_OWN_STACK_SIZE);
            CHECK(run.cleanup_ran == (e.how != 0 ? 1 : 0));
            CHECK(run.cleanup_caught == (e.how != 0 ? 7 : 0));
            CHECK(run.destructor_frame >= run.low);
            CHECK(run.destructor_frame < run.high);
            CHECK(run.destructor_caught == 7);
            give_back_stack(p.where, memory);
        }
    }
    SetUnhandledExceptionFilter(old_filter);
    CHECK(pthread_key_delete(own_stack_key) == 0);
    // Both sides of the system stack were tried.
    CHECK(above > 0);
    CHECK(below > 0);
}
#else
TEST_CASE("on x86 a stack of the caller's is refused by pthread_create without making anything") {
    const placement places[] = {ZT_STATIC, ZT_RESERVED, ZT_RESERVED_TOP_DOWN, ZT_HEAP};
    for (placement where : places) {
        INFO("placement " << where);
        char *memory = take_stack(where);
        REQUIRE(memory != nullptr);
        attr_guard a;
        REQUIRE(pthread_attr_setstack(&a.attr, memory, ZT_OWN_STACK_SIZE) == 0);
        long memory_live = zelk_testing_live(ZELK_LIVE_MEMORY);
        long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
        zelk_testing_reset();
        own_stack_run run = {};
        pthread_t thread;
        CHECK(pthread_create(&thread, &a.attr, run_on_own_stack, &run) == ENOTSUP);
        CHECK(zelk_testing_count(ZELK_OP_beginthreadex) == 0);
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_live);
        CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
        give_back_stack(where, memory);
    }
}
#endif

TEST_CASE("the guard size is one page until set, and reads back what was set") {
    attr_guard a;
    size_t guard = 0;
    REQUIRE(pthread_attr_getguardsize(&a.attr, &guard) == 0);
    CHECK(guard == 4096);
    // Values come back as given, not rounded to pages: 1 reads back as 1, and 0 is kept rather
    // than replaced by the default.
    for (size_t asked : {size_t(0), size_t(1), size_t(65536)}) {
        REQUIRE(pthread_attr_setguardsize(&a.attr, asked) == 0);
        REQUIRE(pthread_attr_getguardsize(&a.attr, &guard) == 0);
        CHECK(guard == asked);
    }
    CHECK(pthread_attr_getguardsize(&a.attr, nullptr) == EINVAL);
}

TEST_CASE("pthread_getattr_np right after pthread_create reports the new thread's stack") {
    // The new thread may not have run yet: the report still comes, and is
    // the reservation asked for.
    attr_guard a;
    REQUIRE(pthread_attr_setstacksize(&a.attr, size_t(0x180000)) == 0);
    int failures = 0, wrong_sizes = 0;  // wrong: not the stack the thread saw
    // Repeated because each round may catch the new thread at a different point: not yet running,
    // running or already finished.
    for (int round = 0; round < 20; round++) {
        self_report report = {};
        report.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Created already set, so the thread does not wait before it returns.
        report.go = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &a.attr, report_self, &report) == 0);
        pthread_attr_t attr;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(thread, &attr) != 0) {
            failures++;
        } else {
            if (pthread_attr_getstack(&attr, &low, &size) != 0) wrong_sizes++;
            pthread_attr_destroy(&attr);
        }
        REQUIRE(zt_join(thread));
        // Compared after the join, when seen is complete. A round where pthread_getattr_np failed
        // counts here too, as low and size are still null and 0.
        if (low != report.seen.low || size != report.seen.size) wrong_sizes++;
        CloseHandle(report.done);
        CloseHandle(report.go);
    }
    CHECK(failures == 0);
    CHECK(wrong_sizes == 0);
}

TEST_CASE("pthread_getattr_np reports a running thread's stack, detach state and priority") {
    SECTION("a joinable thread with a priority, seen from outside and from itself") {
        attr_guard a;
        sched_param param = {2};
        REQUIRE(pthread_attr_setschedparam(&a.attr, &param) == 0);
        REQUIRE(pthread_attr_setstacksize(&a.attr, size_t(0x180000)) == 0);
        self_report report = {};
        report.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Created unset: the thread stays alive until the queries below are done.
        report.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &a.attr, report_self, &report) == 0);
        REQUIRE(zt_wait(report.done));

        pthread_attr_t attr;
        REQUIRE(pthread_getattr_np(thread, &attr) == 0);
        void *low = nullptr;
        size_t size = 0, guard = 0;
        // -1 here and -99 below are no valid answers, so a getter that wrote nothing would be
        // noticed.
        int detach = -1;
        sched_param got = {-99};
        CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);
        CHECK(pthread_attr_getdetachstate(&attr, &detach) == 0);
        CHECK(pthread_attr_getschedparam(&attr, &got) == 0);
        CHECK(pthread_attr_getguardsize(&attr, &guard) == 0);
        // The report is an ordinary attribute object: a thread can be made from it.
        pthread_t copy;
        // No events, so the copy reports and ends by itself while the first thread is still
        // parked.
        self_report copy_report = {};
        CHECK(pthread_create(&copy, &attr, report_self, &copy_report) == 0);
        CHECK(zt_join(copy));
        CHECK(pthread_attr_destroy(&attr) == 0);

        // Must come before the join, or the thread would sit out its whole wait on go.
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
        // A detached thread cannot be joined, so done is the only sign that the report is
        // complete.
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
        // Taken after the join, so that the comparison covers only the refused query: it must
        // leave attr null and no attribute object allocated.
        long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
        pthread_attr_t attr = nullptr;
        CHECK(pthread_getattr_np(thread, &attr) == ESRCH);
        CHECK(attr == nullptr);
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    }
}
