// The cleanup handler stack: pop order, pop with and without execution, a
// handler that pushes records of its own, per-thread stacks, the stack emptied
// by exit and cancellation, and what push and pop cost and keep.
#include <catch2/catch.hpp>

#include <string.h>

#include "zelk_test.h"

namespace {

// What handlers saw, in the order they ran.
struct journal {
    int order[8];
    int runs;
    int probe_runs;
    bool own_record_on_top[8];
};

struct tagged {
    journal *j;
    int id;
    zelk_cleanup_t *record;  // this handler's own cleanup record
};

void note(void *arg) {
    tagged *t = static_cast<tagged *>(arg);
    t->j->order[t->j->runs++] = t->id;
}

void count_probe(void *arg) { static_cast<journal *>(arg)->probe_runs++; }

// Pushes a record of its own and leaves it on the stack; the record's prev
// shows what the top was while this handler ran.
void push_and_leave(void *arg) {
    tagged *t = static_cast<tagged *>(arg);
    zelk_cleanup_t probe;
    zelk_push_cleanup(&probe, count_probe, t->j);
    t->j->own_record_on_top[t->j->runs] = probe.prev == t->record;
    note(arg);
}

}  // namespace

TEST_CASE("pops take the newest record first and an empty stack pops null") {
    journal j{};
    zelk_cleanup_t records[3];
    tagged tags[3];
    CHECK(zelk_pop_cleanup(1) == nullptr);
    for (int i = 0; i < 3; ++i) {
        tags[i] = tagged{&j, i + 1, &records[i]};
        REQUIRE(zelk_push_cleanup(&records[i], note, &tags[i]) == 0);
    }
    CHECK(records[0].prev == nullptr);
    CHECK(records[2].prev == &records[1]);
    CHECK(zelk_pop_cleanup(1) == &records[2]);
    CHECK(zelk_pop_cleanup(1) == &records[1]);
    CHECK(zelk_pop_cleanup(1) == &records[0]);
    CHECK(zelk_pop_cleanup(1) == nullptr);
    REQUIRE(j.runs == 3);
    CHECK(j.order[0] == 3);
    CHECK(j.order[1] == 2);
    CHECK(j.order[2] == 1);
}

TEST_CASE("pop(0) skips the handler and a null routine pops without a call") {
    struct row {
        int execute;
        bool null_routine;
        int runs;
    };
    row r = GENERATE(row{0, false, 0}, row{1, false, 1}, row{0, true, 0}, row{1, true, 0},
                     row{-5, false, 1});
    INFO("execute " << r.execute << (r.null_routine ? ", null routine" : ""));
    journal j{};
    zelk_cleanup_t record;
    tagged tag{&j, 1, &record};
    REQUIRE(zelk_push_cleanup(&record, r.null_routine ? nullptr : note, &tag) == 0);
    CHECK(zelk_pop_cleanup(r.execute) == &record);
    CHECK(j.runs == r.runs);
    CHECK(zelk_pop_cleanup(1) == nullptr);
}

TEST_CASE("a handler runs while its record is the top, and records it leaves are dropped") {
    journal j{};
    zelk_cleanup_t bottom, top;
    tagged bottom_tag{&j, 1, &bottom}, top_tag{&j, 2, &top};
    REQUIRE(zelk_push_cleanup(&bottom, note, &bottom_tag) == 0);
    REQUIRE(zelk_push_cleanup(&top, push_and_leave, &top_tag) == 0);
    CHECK(zelk_pop_cleanup(1) == &top);
    CHECK(j.own_record_on_top[0]);
    // The handler's probe is gone: the next pop finds the record below the handler's.
    CHECK(zelk_pop_cleanup(1) == &bottom);
    CHECK(zelk_pop_cleanup(1) == nullptr);
    CHECK(j.probe_runs == 0);
    CHECK(j.runs == 2);
}

namespace {

enum ending { BY_EXIT, BY_CANCEL };

struct unwinding {
    ending how;
    journal j;
    zelk_cleanup_t records[3];
    tagged tags[3];
    zelk_cleanup_t *last_record;  // the bottom record, pushed first
    zelk_cleanup_t *top_after;    // the top while the bottom handler ran
    zelk_cleanup_t *below_top;    // what lay under that top
};

void read_top_after(void *arg) {
    unwinding *u = static_cast<unwinding *>(arg);
    // Its own record is the top while it runs, with nothing below it.
    zelk_cleanup_t peek;
    zelk_push_cleanup(&peek, nullptr, nullptr);
    u->top_after = peek.prev;
    u->below_top = peek.prev ? peek.prev->prev : reinterpret_cast<zelk_cleanup_t *>(1);
    zelk_pop_cleanup(0);
}

void *push_three_and_leave(void *arg) {
    unwinding *u = static_cast<unwinding *>(arg);
    zelk_cleanup_t last;
    u->last_record = &last;
    zelk_push_cleanup(&last, read_top_after, u);
    for (int i = 0; i < 3; ++i) {
        u->tags[i] = tagged{&u->j, i + 1, &u->records[i]};
        zelk_push_cleanup(&u->records[i], i == 1 ? push_and_leave : note, &u->tags[i]);
    }
    if (u->how == BY_EXIT) pthread_exit(reinterpret_cast<void *>(9));
    pthread_cancel(pthread_self());
    pthread_testcancel();
    return nullptr;
}

}  // namespace

TEST_CASE("exit and cancellation run every handler newest first and empty the stack") {
    ending how = GENERATE(BY_EXIT, BY_CANCEL);
    INFO((how == BY_EXIT ? "exit" : "cancel"));
    unwinding u;
    memset(&u, 0, sizeof u);
    u.how = how;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, push_three_and_leave, &u) == 0);
    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == (how == BY_EXIT ? reinterpret_cast<void *>(9) : PTHREAD_CANCELED));
    REQUIRE(u.j.runs == 3);
    CHECK(u.j.order[0] == 3);
    CHECK(u.j.order[1] == 2);
    CHECK(u.j.order[2] == 1);
    CHECK(u.j.own_record_on_top[1]);
    CHECK(u.j.probe_runs == 0);
    // The bottom handler ran last, on its own record, with nothing below.
    CHECK(u.top_after == u.last_record);
    CHECK(u.below_top == nullptr);
}

namespace {

struct other_thread_view {
    zelk_cleanup_t *popped;
};

void *pop_here(void *arg) {
    static_cast<other_thread_view *>(arg)->popped = zelk_pop_cleanup(1);
    return nullptr;
}

}  // namespace

TEST_CASE("handlers pushed on one thread are never seen by another") {
    journal j{};
    zelk_cleanup_t record;
    tagged tag{&j, 1, &record};
    REQUIRE(zelk_push_cleanup(&record, note, &tag) == 0);
    other_thread_view view{&record};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, pop_here, &view) == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    CHECK(view.popped == nullptr);
    CHECK(j.runs == 0);
    CHECK(zelk_pop_cleanup(0) == &record);
}

namespace {

typedef int(WINAPI *wsa_get_fn)(void);
typedef void(WINAPI *wsa_set_fn)(int);

void leave_errors_alone(void *arg) { ++*static_cast<int *>(arg); }

}  // namespace

TEST_CASE("push and pop allocate nothing and keep both last-error values") {
    HMODULE sockets = LoadLibraryA("ws2_32.dll");
    REQUIRE(sockets != nullptr);
    wsa_get_fn wsa_get = reinterpret_cast<wsa_get_fn>(
        reinterpret_cast<void *>(GetProcAddress(sockets, "WSAGetLastError")));
    wsa_set_fn wsa_set = reinterpret_cast<wsa_set_fn>(
        reinterpret_cast<void *>(GetProcAddress(sockets, "WSASetLastError")));
    REQUIRE(wsa_get != nullptr);
    REQUIRE(wsa_set != nullptr);
    (void)pthread_self();  // the main thread's record exists before the window

    int runs = 0;
    zelk_cleanup_t record;
    zelk_testing_reset();
    wsa_set(10035);
    SetLastError(1234);
    DWORD error = GetLastError();
    int wsa_error = wsa_get();  // may be the same value: wine keeps them in one place
    SetLastError(error);

    int pushed = zelk_push_cleanup(&record, leave_errors_alone, &runs);
    DWORD after_push = GetLastError();
    int wsa_after_push = wsa_get();
    SetLastError(error);
    zelk_cleanup_t *popped = zelk_pop_cleanup(1);
    DWORD after_pop = GetLastError();
    int wsa_after_pop = wsa_get();

    long allocations = zelk_testing_count(ZELK_OP_malloc) + zelk_testing_count(ZELK_OP_calloc);
    long slot_writes = zelk_testing_count(ZELK_OP_TlsSetValue);
    FreeLibrary(sockets);

    CHECK(pushed == 0);
    CHECK(popped == &record);
    CHECK(runs == 1);
    CHECK(after_push == error);
    CHECK(wsa_after_push == wsa_error);
    CHECK(after_pop == error);
    CHECK(wsa_after_pop == wsa_error);
    CHECK(allocations == 0);
    CHECK(slot_writes == 2);
}
