// Thread attribute objects: the defaults, what each setter accepts and
// refuses (a refusal keeps the old value), invalid objects, and destroy.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

// A word that points to something without the live marker, like a stale copy
// of the word of a destroyed object.
struct not_an_attr {
    // Stays zero throughout: the test that passes this object to the accessors reads it again at
    // the end to show that none of them wrote a marker here.
    unsigned valid;
    // With four-byte ints the object is 36 bytes long, so a read a few words past the first one
    // still lands in memory that belongs to it.
    int rest[8];
};
// Static and writable, so its address stays good for the whole run and a stray write would show as
// a changed value instead of a fault. The init test uses only the address, as a recognisable
// non-null word.
not_an_attr dead_record = {0, {0}};

// The table of setters fills this by position. The first five members are all ints, so swapping
// two of them still compiles but compares the wrong values.
struct readback {
    int detachstate, inheritsched, scope, policy, priority;
    size_t stacksize;
    void *stackaddr;
};

// For live objects only: a getter that fails ends the whole test case through REQUIRE, so no
// caller compares a half-filled result.
readback read_all(pthread_attr_t *attr) {
    readback r{};
    // -99 lies outside the accepted range of -15 to 15. A getter that returns 0 without writing
    // the priority therefore shows up as -99 and can't pass for the default 0.
    sched_param param = {-99};
    REQUIRE(pthread_attr_getdetachstate(attr, &r.detachstate) == 0);
    REQUIRE(pthread_attr_getinheritsched(attr, &r.inheritsched) == 0);
    REQUIRE(pthread_attr_getscope(attr, &r.scope) == 0);
    REQUIRE(pthread_attr_getschedpolicy(attr, &r.policy) == 0);
    REQUIRE(pthread_attr_getschedparam(attr, &param) == 0);
    REQUIRE(pthread_attr_getstacksize(attr, &r.stacksize) == 0);
    REQUIRE(pthread_attr_getstackaddr(attr, &r.stackaddr) == 0);
    r.priority = param.sched_priority;
    return r;
}

// Hands the return code back unchecked, because the table also expects refusals: -16 has to come
// back as EINVAL.
int set_priority(pthread_attr_t *attr, int priority) {
    sched_param param = {priority};
    return pthread_attr_setschedparam(attr, &param);
}

}  // namespace

TEST_CASE("a new attribute object holds the defaults and destroy frees it once") {
    // Taken before init, so the comparison at the end covers what init allocates as well as what
    // destroy releases.
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    pthread_attr_t attr = nullptr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    readback r = read_all(&attr);
    CHECK(r.detachstate == PTHREAD_CREATE_JOINABLE);
    CHECK(r.stacksize == 0);
    CHECK(r.stackaddr == nullptr);
    CHECK(r.priority == 0);
    CHECK(r.policy == SCHED_OTHER);
    // Thread creation tests that set a priority but no inheritance mode rely on this default. If
    // it changed, their threads would take the creator's priority instead.
    CHECK(r.inheritsched == PTHREAD_EXPLICIT_SCHED);
    CHECK(r.scope == PTHREAD_SCOPE_SYSTEM);

    REQUIRE(pthread_attr_destroy(&attr) == 0);
    CHECK(attr == nullptr);
    // The first destroy left the word null, so this call is refused as a null word. A copy of the
    // old word is a different case, which the dead record stands for.
    CHECK(pthread_attr_destroy(&attr) == EINVAL);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
}

TEST_CASE("each setter stores what it accepts and keeps the old value when it refuses") {
    struct row {
        const char *what;
        // A plain function pointer, so the lambdas in the table can't capture anything: each
        // carries its value in its own body.
        int (*set)(pthread_attr_t *);
        int rc;
        readback expect;  // everything read back afterwards
    };
    // The values of a fresh object, in member order. A refused row expects exactly this, so a
    // setter that stores first and checks later fails its row.
    const readback d = {PTHREAD_CREATE_JOINABLE, PTHREAD_EXPLICIT_SCHED, PTHREAD_SCOPE_SYSTEM,
                        SCHED_OTHER, 0, 0, nullptr};
    // Works on a copy, so the defaults stay intact for later rows. For "priority -15" the result
    // has priority -15 and the other six members at their defaults.
    auto with = [](readback r, void (*change)(readback &)) {
        change(r);
        return r;
    };
    // Limits come in pairs, one value on each side: 15 is stored and 16 refused. Known values that
    // aren't supported give ENOTSUP, unknown ones EINVAL. Stack size 0 is accepted although 1 is
    // below the minimum. The stack address is only stored and read back, since no thread is
    // started here.
    const row rows[] = {
        {"priority -15", [](pthread_attr_t *a) { return set_priority(a, -15); }, 0,
         with(d, [](readback &r) { r.priority = -15; })},
        {"priority 15", [](pthread_attr_t *a) { return set_priority(a, 15); }, 0,
         with(d, [](readback &r) { r.priority = 15; })},
        {"priority -16", [](pthread_attr_t *a) { return set_priority(a, -16); }, EINVAL, d},
        {"priority 16", [](pthread_attr_t *a) { return set_priority(a, 16); }, EINVAL, d},
        {"null sched_param",
         [](pthread_attr_t *a) { return pthread_attr_setschedparam(a, nullptr); }, EINVAL, d},
        {"detached",
         [](pthread_attr_t *a) { return pthread_attr_setdetachstate(a, PTHREAD_CREATE_DETACHED); },
         0, with(d, [](readback &r) { r.detachstate = PTHREAD_CREATE_DETACHED; })},
        {"detach state 2", [](pthread_attr_t *a) { return pthread_attr_setdetachstate(a, 2); },
         EINVAL, d},
        {"inherit",
         [](pthread_attr_t *a) { return pthread_attr_setinheritsched(a, PTHREAD_INHERIT_SCHED); },
         0, with(d, [](readback &r) { r.inheritsched = PTHREAD_INHERIT_SCHED; })},
        {"inherit 2", [](pthread_attr_t *a) { return pthread_attr_setinheritsched(a, 2); },
         EINVAL, d},
        {"system scope",
         [](pthread_attr_t *a) { return pthread_attr_setscope(a, PTHREAD_SCOPE_SYSTEM); }, 0, d},
        {"process scope",
         [](pthread_attr_t *a) { return pthread_attr_setscope(a, PTHREAD_SCOPE_PROCESS); },
         ENOTSUP, d},
        {"scope 2", [](pthread_attr_t *a) { return pthread_attr_setscope(a, 2); }, EINVAL, d},
        {"SCHED_OTHER", [](pthread_attr_t *a) { return pthread_attr_setschedpolicy(a, SCHED_OTHER); },
         0, d},
        {"SCHED_FIFO", [](pthread_attr_t *a) { return pthread_attr_setschedpolicy(a, SCHED_FIFO); },
         ENOTSUP, d},
        {"SCHED_RR", [](pthread_attr_t *a) { return pthread_attr_setschedpolicy(a, SCHED_RR); },
         ENOTSUP, d},
        {"policy 7", [](pthread_attr_t *a) { return pthread_attr_setschedpolicy(a, 7); }, EINVAL, d},
        {"policy -1", [](pthread_attr_t *a) { return pthread_attr_setschedpolicy(a, -1); }, EINVAL,
         d},
        {"stack size 0", [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, 0); }, 0, d},
        {"stack size 1", [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, 1); }, EINVAL,
         d},
        {"stack size below the minimum",
         [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, PTHREAD_STACK_MIN - 1); },
         EINVAL, d},
        {"stack size the minimum",
         [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, PTHREAD_STACK_MIN); }, 0,
         with(d, [](readback &r) { r.stacksize = PTHREAD_STACK_MIN; })},
        {"stack size 2 GiB",
         [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, size_t(0x80000000u)); }, 0,
         with(d, [](readback &r) { r.stacksize = size_t(0x80000000u); })},
#ifdef _WIN64
        // The C run time takes a stack size in 32 bits: a wider one is refused.
        {"stack size 4 GiB - 1",
         [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, size_t(0xFFFFFFFFu)); }, 0,
         with(d, [](readback &r) { r.stacksize = size_t(0xFFFFFFFFu); })},
        {"stack size 4 GiB",
         [](pthread_attr_t *a) { return pthread_attr_setstacksize(a, size_t(1) << 32); }, EINVAL, d},
#endif
        {"stack address",
         [](pthread_attr_t *a) { return pthread_attr_setstackaddr(a, (void *)0x12340000); }, 0,
         with(d, [](readback &r) { r.stackaddr = (void *)0x12340000; })},
    };
    for (const row &r : rows) {
        INFO(r.what);
        // A new object for each row, so no row depends on what an earlier one stored and the order
        // of the table doesn't matter.
        pthread_attr_t attr = nullptr;
        REQUIRE(pthread_attr_init(&attr) == 0);
        // CHECK rather than REQUIRE: after a wrong return code the values are still compared and
        // the object is still destroyed.
        CHECK(r.set(&attr) == r.rc);
        // Reads all seven values, not just the one being set, which catches a setter that disturbs
        // a neighbouring member.
        readback got = read_all(&attr);
        CHECK(got.detachstate == r.expect.detachstate);
        CHECK(got.inheritsched == r.expect.inheritsched);
        CHECK(got.scope == r.expect.scope);
        CHECK(got.policy == r.expect.policy);
        CHECK(got.priority == r.expect.priority);
        CHECK(got.stacksize == r.expect.stacksize);
        CHECK(got.stackaddr == r.expect.stackaddr);
        REQUIRE(pthread_attr_destroy(&attr) == 0);
    }
}

TEST_CASE("every accessor refuses a null pointer, a null word and a dead record with EINVAL") {
    pthread_attr_t null_word = nullptr;
    // Neither the pointer nor the word is null here, so only a look at the record itself can tell
    // that it is dead.
    pthread_attr_t dead_word = reinterpret_cast<pthread_attr_t>(&dead_record);
    pthread_attr_t *objects[] = {nullptr, &null_word, &dead_word};
    const char *names[] = {"null pointer", "null word", "dead record"};
    sched_param param = {1};
    for (int i = 0; i < 3; ++i) {
        INFO(names[i]);
        pthread_attr_t *a = objects[i];
        // Declared inside the loop, so a check can't pass on a value left over from the previous
        // object.
        int value = 0;
        size_t size = 0;
        void *address = nullptr;
        sched_param out = {0};
        CHECK(pthread_attr_destroy(a) == EINVAL);
        CHECK(pthread_attr_getdetachstate(a, &value) == EINVAL);
        CHECK(value == PTHREAD_CREATE_DETACHED);  // a failed read never suggests joinable
        CHECK(pthread_attr_setdetachstate(a, PTHREAD_CREATE_JOINABLE) == EINVAL);
        CHECK(pthread_attr_getstackaddr(a, &address) == EINVAL);
        CHECK(pthread_attr_setstackaddr(a, &address) == EINVAL);
        CHECK(pthread_attr_getstacksize(a, &size) == EINVAL);
        CHECK(pthread_attr_setstacksize(a, 4096) == EINVAL);
        CHECK(pthread_attr_getscope(a, &value) == EINVAL);
        // The object is tested before the value: even PTHREAD_SCOPE_PROCESS is EINVAL here.
        CHECK(pthread_attr_setscope(a, PTHREAD_SCOPE_PROCESS) == EINVAL);
        // On a live object SCHED_FIFO gives ENOTSUP, so EINVAL shows that the object is tested
        // first here too.
        CHECK(pthread_attr_setschedpolicy(a, SCHED_FIFO) == EINVAL);
        CHECK(pthread_attr_getschedpolicy(a, &value) == EINVAL);
        CHECK(pthread_attr_getschedparam(a, &out) == EINVAL);
        CHECK(pthread_attr_setschedparam(a, &param) == EINVAL);
        CHECK(pthread_attr_setinheritsched(a, PTHREAD_INHERIT_SCHED) == EINVAL);
        CHECK(pthread_attr_getinheritsched(a, &value) == EINVAL);
        // Static, so the buffer takes no room on the test's own stack.
        static char memory[PTHREAD_STACK_MIN];
        cpu_set_t set;
        // The set is an uninitialised local and has to be cleared before CPU 0 is added.
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CHECK(pthread_attr_setstack(a, memory, sizeof memory) == EINVAL);
        CHECK(pthread_attr_getstack(a, &address, &size) == EINVAL);
        CHECK(pthread_attr_setguardsize(a, 0) == EINVAL);
        CHECK(pthread_attr_getguardsize(a, &size) == EINVAL);
        CHECK(pthread_attr_setaffinity_np(a, sizeof set, &set) == EINVAL);
        CHECK(pthread_attr_getaffinity_np(a, sizeof set, &set) == EINVAL);
    }
    CHECK(dead_record.valid == 0);
}

TEST_CASE("getters refuse a null output pointer and a destroyed object reads as detached") {
    pthread_attr_t attr = nullptr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    CHECK(pthread_attr_getdetachstate(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getstackaddr(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getstacksize(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getscope(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getschedpolicy(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getschedparam(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getinheritsched(&attr, nullptr) == EINVAL);
    // Also shows that the refused reads left the object valid, since destroy still accepts it.
    REQUIRE(pthread_attr_destroy(&attr) == 0);

    // Starts as joinable, so the last check holds only if the failing getter itself writes the
    // detached value.
    int detachstate = PTHREAD_CREATE_JOINABLE;
    CHECK(pthread_attr_getdetachstate(&attr, &detachstate) == EINVAL);
    CHECK(detachstate == PTHREAD_CREATE_DETACHED);
}

TEST_CASE("init refuses a null pointer and reports ENOMEM without writing the word") {
    CHECK(pthread_attr_init(nullptr) == EINVAL);
    // A non-null start value: with null, a word that init had cleared would look the same as one
    // it had left alone.
    pthread_attr_t attr = reinterpret_cast<pthread_attr_t>(&dead_record);
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    zelk_testing_reset();
    // Limits the failure to this thread, so a malloc on another thread can't use it up.
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_malloc, 1, 1);
    int rc = pthread_attr_init(&attr);
    // Disarmed before the checks, so none of them runs with a failure still pending.
    zelk_testing_reset();
    CHECK(rc == ENOMEM);
    CHECK(attr == reinterpret_cast<pthread_attr_t>(&dead_record));
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
}
