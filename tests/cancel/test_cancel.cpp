// Cancellation: cancel state and type, deferred and asynchronous requests,
// what the cancelled thread runs and where, threads the library did not start,
// the process-ending unwinding code, and what a cancelled thread gives back.
#include <catch2/catch.hpp>

#include <string.h>

#include "cancel_test.h"

namespace {

// Manual reset and unsignalled at first, so once set it stays set and lets every waiter through.
// The caller closes the handle. The name holds for the waits that are meant to be cancelled; the
// join test makes its `release` event here too, and does set that one.
HANDLE make_never_signalled_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// ----------------------------------------------------- state and type table

struct transition {
    bool is_type;     // pthread_setcanceltype, else pthread_setcancelstate
    int value;
    bool pass_old;
    int result;
    int old;          // expected old value; -99 when it must stay untouched
};

// The rows run in order on one thread, and each expected old value is what the rows before it
// left. The first disable reports ENABLE and the second reports DISABLE; the values 2 and -1 are
// refused, and the enable after them still reports DISABLE, which shows that a refused call
// changed nothing. The last rows pass a null old pointer and leave the thread enabled and
// deferred, so the main thread can go on to other tests. A row put in the middle changes what
// later rows must expect.
const transition transitions[] = {
    {false, PTHREAD_CANCEL_DISABLE, true, 0, PTHREAD_CANCEL_ENABLE},
    {false, PTHREAD_CANCEL_DISABLE, true, 0, PTHREAD_CANCEL_DISABLE},
    {false, 2, true, EINVAL, -99},
    {false, -1, true, EINVAL, -99},
    {false, PTHREAD_CANCEL_ENABLE, true, 0, PTHREAD_CANCEL_DISABLE},
    {true, PTHREAD_CANCEL_ASYNCHRONOUS, true, 0, PTHREAD_CANCEL_DEFERRED},
    {true, 2, true, EINVAL, -99},
    {true, PTHREAD_CANCEL_DEFERRED, true, 0, PTHREAD_CANCEL_ASYNCHRONOUS},
    {false, PTHREAD_CANCEL_ENABLE, false, 0, -99},
    {true, PTHREAD_CANCEL_DEFERRED, false, 0, -99},
};
constexpr int transition_count = sizeof transitions / sizeof transitions[0];

// Results are gathered here and compared by the main thread after the join, because Catch2's
// assertion macros are not thread-safe.
struct transition_outcome {
    int result[transition_count];
    int old[transition_count];
};

void run_transitions(transition_outcome *out) {
    for (int i = 0; i < transition_count; ++i) {
        const transition &row = transitions[i];
        // Set before the call, so that a refused call that wrote to its old pointer would show.
        // Rows with no pointer keep -99 as well.
        out->old[i] = -99;
        int *old = row.pass_old ? &out->old[i] : nullptr;
        out->result[i] = row.is_type ? pthread_setcanceltype(row.value, old)
                                     : pthread_setcancelstate(row.value, old);
    }
}

void *transitions_thread(void *arg) {
    run_transitions(static_cast<transition_outcome *>(arg));
    return nullptr;
}

TEST_CASE("cancel state and type start enabled and deferred and change as the table says") {
    // Catch2 runs the whole test body again for each generated value, so each run starts with a
    // fresh outcome record. The main-thread run also relies on earlier tests having left that
    // thread enabled and deferred.
    bool on_main_thread = GENERATE(false, true);
    transition_outcome out;
    memset(&out, 0, sizeof out);
    if (on_main_thread) {
        run_transitions(&out);
    } else {
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, transitions_thread, &out) == 0);
        REQUIRE(zt_join(thread, nullptr));
    }
    for (int i = 0; i < transition_count; ++i) {
        INFO("row " << i << (on_main_thread ? " on the main thread" : " on a library thread"));
        CHECK(out.result[i] == transitions[i].result);
        CHECK(out.old[i] == transitions[i].old);
    }
}

TEST_CASE("pthread_testcancel with nothing pending takes no lock and waits for nothing") {
    (void)pthread_self();  // the main thread's record exists before the window
    zt_call_window calls;
    pthread_testcancel();
    CHECK(zelk_testing_count_kind(ZELK_KIND_I) == 0);
    CHECK(calls.count(ZELK_OP_EnterCriticalSection) == 0);
    CHECK(calls.count(ZELK_OP_WaitForSingleObject) == 0);
    CHECK(calls.count(ZELK_OP_WaitForMultipleObjects) == 0);
}

// ------------------------------------------------ deferred request, in order

struct ordered {
    volatile LONG ready, go, after_testcancel;
    volatile LONG runs;
    // One slot for each of the three handlers, filled in the order they run; `runs` is both the
    // count and the next free index.
    int order[3];
};

// InterlockedIncrement returns the new count, so the first handler to run writes slot 0 and the
// third writes slot 2. A fourth run would fall outside the array, so each handler may be noted
// once only per record.
void note_handler(ordered *o, int id) { o->order[InterlockedIncrement(&o->runs) - 1] = id; }
void handler_1(void *arg) { note_handler(static_cast<ordered *>(arg), 1); }
void handler_2(void *arg) { note_handler(static_cast<ordered *>(arg), 2); }
void handler_3(void *arg) { note_handler(static_cast<ordered *>(arg), 3); }

void *three_handlers_then_testcancel(void *arg) {
    ordered *o = static_cast<ordered *>(arg);
    // Push and pop are macros that must pair up in the same block, hence the three pops below.
    // They pass 0, which drops a handler without running it, so `runs` counts only handlers run by
    // the cancel.
    pthread_cleanup_push(handler_1, o);
    pthread_cleanup_push(handler_2, o);
    pthread_cleanup_push(handler_3, o);
    InterlockedExchange(&o->ready, 1);
    zt_wait_for_flag(&o->go);  // not a cancellation point
    pthread_testcancel();
    InterlockedExchange(&o->after_testcancel, 1);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST_CASE("a deferred cancel waits for the next cancellation point and runs the handlers newest first") {
    ordered o;
    memset(&o, 0, sizeof o);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, three_handlers_then_testcancel, &o) == 0);
    REQUIRE(zt_wait_for_flag(&o.ready));

    CHECK(pthread_cancel(thread) == 0);
    CHECK(pthread_cancel(thread) == 0);  // already pending: nothing changes
    // Time for a cancel that wrongly acted at once to show itself in `runs` before the thread is
    // let go.
    Sleep(20);
    CHECK(o.runs == 0);                  // nothing happens before the cancellation point
    InterlockedExchange(&o.go, 1);

    REQUIRE(zt_thread_ended(thread));
    // The handle may still be used here because an ended thread keeps its identity until it is
    // joined. The join below must therefore come after this call.
    CHECK(pthread_cancel(thread) == 0);  // ended, not yet joined: no effect
    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(o.after_testcancel == 0);
    // REQUIRE rather than CHECK: the order slots mean something only when all three handlers ran.
    REQUIRE(o.runs == 3);
    CHECK(o.order[0] == 3);
    CHECK(o.order[1] == 2);
    CHECK(o.order[2] == 1);
}

// --------------------------------------- requests while disabled, then enabled

enum act_by { ENABLE_STATE, SET_ASYNC_TYPE };

struct late {
    bool start_disabled;
    int type;
    act_by act;
    HANDLE never;
    volatile LONG ready, go;
    // Plain ints, written by the thread and read by the main thread only after the join, which
    // orders the accesses.
    int timed_wait, delay;
    volatile LONG survived_disabled, act_returned, after_testcancel;
};

void *act_later(void *arg) {
    late *l = static_cast<late *>(arg);
    if (l->start_disabled) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(l->type, nullptr);
    InterlockedExchange(&l->ready, 1);
    zt_wait_for_flag(&l->go);
    // Skipped when cancellation is enabled, since the request is already pending by now and the
    // first of these waits would act on it.
    if (l->start_disabled) {
        // A recorded request does not touch a thread that has disabled cancellation.
        l->timed_wait = pthreadCancelableTimedWait(l->never, 30);
        struct timespec twenty_ms = {0, 20 * 1000000};
        l->delay = pthread_delay_np(&twenty_ms);
        pthread_testcancel();
        InterlockedExchange(&l->survived_disabled, 1);
    }
    // This is the step under test. Enabling with the deferred type only makes the request
    // eligible, so the call returns and the testcancel below takes it. With the asynchronous type
    // in force, whether it was set earlier or is set here, the request is taken inside the call
    // and `act_returned` stays 0.
    if (l->act == ENABLE_STATE)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    else
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&l->act_returned, 1);
    pthread_testcancel();
    InterlockedExchange(&l->after_testcancel, 1);
    return nullptr;
}

TEST_CASE("a request that arrives while it cannot be acted on is acted on once it can") {
    struct row {
        bool start_disabled;
        int type;
        act_by act;
        bool act_returns;
    };
    // The first row needs a cancellation point after the enable; the second is taken by the enable
    // itself; the third is never disabled, and its pending deferred request is taken by the change
    // of type.
    row r = GENERATE(row{true, PTHREAD_CANCEL_DEFERRED, ENABLE_STATE, true},
                     row{true, PTHREAD_CANCEL_ASYNCHRONOUS, ENABLE_STATE, false},
                     row{false, PTHREAD_CANCEL_DEFERRED, SET_ASYNC_TYPE, false});
    INFO("disabled " << r.start_disabled << ", type " << r.type << ", act " << r.act);

    late l;
    memset(&l, 0, sizeof l);
    l.start_disabled = r.start_disabled;
    l.type = r.type;
    l.act = r.act;
    l.never = make_never_signalled_event();
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, act_later, &l) == 0);
    REQUIRE(zt_wait_for_flag(&l.ready));
    // The cancel comes after `ready` and before `go`, so the request is already recorded when the
    // thread makes its waits and its change of state or type. In the other order the thread could
    // pass those steps with nothing pending.
    CHECK(pthread_cancel(thread) == 0);
    InterlockedExchange(&l.go, 1);

    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    // The thread fills these fields only when it started disabled; otherwise they still hold the
    // zeros from memset.
    if (r.start_disabled) {
        CHECK(l.survived_disabled == 1);
        CHECK(l.timed_wait == ETIMEDOUT);
        CHECK(l.delay == 0);
    }
    CHECK(l.act_returned == (r.act_returns ? 1 : 0));
    CHECK(l.after_testcancel == 0);
    CloseHandle(l.never);
}

// ------------------------------------- cancellation points inside a handler

enum route { BY_TESTCANCEL, BY_CANCELABLE_WAIT, BY_DELAY };

struct nested {
    route by;
    HANDLE never;
    volatile LONG ready, go;
    volatile LONG runs, done;
    int delay, timed_wait, cancel_self, old_state, enable;
};

// Tries each way a second cancel could start while the first is being handled. Every result goes
// into the record, and `done` is set last, so `done` equal to 1 proves that no step left the
// handler early.
void handler_with_cancellation_points(void *arg) {
    nested *n = static_cast<nested *>(arg);
    InterlockedIncrement(&n->runs);
    pthread_testcancel();
    struct timespec one_ms = {0, 1000000};
    n->delay = pthread_delay_np(&one_ms);
    n->timed_wait = pthreadCancelableTimedWait(n->never, 1);
    n->cancel_self = pthread_cancel(pthread_self());
    // The old state comes back as DISABLE although the handler had not disabled anything itself:
    // the library had done so before calling it.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &n->old_state);
    // Even enabled again, with the asynchronous type, the cancel being
    // handled is not taken a second time.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    // On a thread not yet being cancelled, enabling with the asynchronous type and a request
    // pending does not return, as the second row of the previous test shows. Here it must return
    // 0.
    n->enable = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    InterlockedExchange(&n->done, 1);
}

void *cancelled_with_busy_handler(void *arg) {
    nested *n = static_cast<nested *>(arg);
    pthread_cleanup_push(handler_with_cancellation_points, n);
    InterlockedExchange(&n->ready, 1);
    // Only this route waits for `go`, so that the request is pending when testcancel looks. The
    // other two may be cancelled before or during their wait, and both cases must end the same
    // way.
    if (n->by == BY_TESTCANCEL) {
        zt_wait_for_flag(&n->go);
        pthread_testcancel();
    } else if (n->by == BY_CANCELABLE_WAIT) {
        pthreadCancelableTimedWait(n->never, 60000);
    } else {
        struct timespec minute = {60, 0};
        pthread_delay_np(&minute);
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST_CASE("cleanup handlers run with cancellation disabled, so a cancellation point in one starts no second cancel") {
    route by = GENERATE(BY_TESTCANCEL, BY_CANCELABLE_WAIT, BY_DELAY);
    INFO("cancelled at route " << by);
    nested n;
    memset(&n, 0, sizeof n);
    n.by = by;
    n.never = make_never_signalled_event();
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, cancelled_with_busy_handler, &n) == 0);
    REQUIRE(zt_wait_for_flag(&n.ready));
    CHECK(pthread_cancel(thread) == 0);
    InterlockedExchange(&n.go, 1);

    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(n.runs == 1);
    CHECK(n.done == 1);
    CHECK(n.delay == 0);
    CHECK(n.timed_wait == ETIMEDOUT);
    CHECK(n.cancel_self == 0);  // accepted, and no second cancel follows
    CHECK(n.old_state == PTHREAD_CANCEL_DISABLE);
    CHECK(n.enable == 0);
    CloseHandle(n.never);
}

// ------------------------- a cancel of a thread that is already on its way out

enum way_out { CANCELLED_AT_TESTCANCEL, CALLED_PTHREAD_EXIT };
enum stop_in { IN_CLEANUP_HANDLER, IN_KEY_DESTRUCTOR };

// `how` picks the way the thread leaves and `where` the one place it stops. Handler and destructor
// both run in every row, but only the chosen one waits for the main thread.
struct leaving {
    way_out how;
    stop_in where;
    pthread_key_t key;
    volatile LONG inside, go, handler_runs, destructor_runs;
};

// Where the thread stops, it lets the main thread know and waits for it.
void stop_there(leaving *l, stop_in here) {
    if (l->where != here) return;
    InterlockedExchange(&l->inside, 1);
    zt_wait_for_flag(&l->go);
}

void leaving_handler(void *arg) {
    leaving *l = static_cast<leaving *>(arg);
    InterlockedIncrement(&l->handler_runs);
    stop_there(l, IN_CLEANUP_HANDLER);
}

void leaving_destructor(void *arg) {
    leaving *l = static_cast<leaving *>(arg);
    InterlockedIncrement(&l->destructor_runs);
    stop_there(l, IN_KEY_DESTRUCTOR);
}

void *leave(void *arg) {
    leaving *l = static_cast<leaving *>(arg);
    // The value must not be null, because a key's destructor runs only for a non-null value. The
    // record itself serves, as the destructor needs it as its argument.
    pthread_setspecific(l->key, l);
    pthread_cleanup_push(leaving_handler, l);
    // pthread_exit does not return, so the lines below belong to the cancelled route alone. There
    // the self-cancel is deferred, the default type, and the testcancel acts on it.
    if (l->how == CALLED_PTHREAD_EXIT) pthread_exit(reinterpret_cast<void *>(5));
    pthread_cancel(pthread_self());
    pthread_testcancel();
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST_CASE("a cancel of a thread that is running its cleanup handlers or key destructors returns 0 and changes nothing") {
    struct row {
        const char *name;
        way_out how;
        stop_in where;
        void *value;
    };
    row r = GENERATE(row{"cancelled, in its cleanup handler", CANCELLED_AT_TESTCANCEL,
                         IN_CLEANUP_HANDLER, PTHREAD_CANCELED},
                     row{"cancelled, in its key destructor", CANCELLED_AT_TESTCANCEL,
                         IN_KEY_DESTRUCTOR, PTHREAD_CANCELED},
                     row{"in pthread_exit, in its cleanup handler", CALLED_PTHREAD_EXIT,
                         IN_CLEANUP_HANDLER, reinterpret_cast<void *>(5)},
                     row{"in pthread_exit, in its key destructor", CALLED_PTHREAD_EXIT,
                         IN_KEY_DESTRUCTOR, reinterpret_cast<void *>(5)});
    INFO("the thread is " << r.name);
    leaving l;
    memset(&l, 0, sizeof l);
    l.how = r.how;
    l.where = r.where;
    REQUIRE(pthread_key_create(&l.key, leaving_destructor) == 0);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, leave, &l) == 0);
    // Kept in a variable and checked after the join. A REQUIRE that failed here would leave the
    // test with the thread still using `l`, which is on this stack.
    bool inside = zt_wait_for_flag(&l.inside);
    int first = pthread_cancel(thread);
    int second = pthread_cancel(thread);
    InterlockedExchange(&l.go, 1);

    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(inside);
    CHECK(first == 0);
    CHECK(second == 0);
    // In the pthread_exit rows the value must still be 5: the two late cancels may not turn it
    // into PTHREAD_CANCELED.
    CHECK(value == r.value);
    CHECK(l.handler_runs == 1);
    CHECK(l.destructor_runs == 1);
    CHECK(pthread_cancel(thread) == ESRCH);  // joined: the handle names nothing now
    // Deleted only after the join, since deleting a key stops its destructor from being called for
    // threads that still hold a value.
    pthread_key_delete(l.key);
}

// ---------------------------------------- blocked threads end at once

enum blocker { IN_CANCELABLE_WAIT, IN_DELAY, IN_JOIN };

struct blocked : zt_handler_note {
    blocker in;
    HANDLE never;
    HANDLE release;  // ends the joinee
    pthread_t joinee;
    volatile LONG ready, returned;
};

void *joinee_waits_for_release(void *arg) {
    WaitForSingleObject(static_cast<blocked *>(arg)->release, 60000);
    return reinterpret_cast<void *>(42);
}

void *block_for_a_minute(void *arg) {
    blocked *b = static_cast<blocked *>(arg);
    b->thread_id = GetCurrentThreadId();
    // The cast to the base comes before the conversion to void pointer because zt_note_handler
    // casts straight back to zt_handler_note. The pointer must have the same type on both sides of
    // a void pointer.
    pthread_cleanup_push(zt_note_handler, static_cast<zt_handler_note *>(b));
    InterlockedExchange(&b->ready, 1);
    if (b->in == IN_CANCELABLE_WAIT) {
        pthreadCancelableWait(b->never);
    } else if (b->in == IN_DELAY) {
        struct timespec minute = {60, 0};
        pthread_delay_np(&minute);
    } else {
        pthread_join(b->joinee, nullptr);
    }
    InterlockedExchange(&b->returned, 1);
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST_CASE("a deferred cancel ends a thread blocked in a long cancelable wait, delay or join at once") {
    blocker in = GENERATE(IN_CANCELABLE_WAIT, IN_DELAY, IN_JOIN);
    INFO("blocked in " << in);
    blocked b;
    memset(&b, 0, sizeof b);
    b.in = in;
    b.never = make_never_signalled_event();
    b.release = make_never_signalled_event();
    // The joinee is created before the blocking thread, which reads `b.joinee` as soon as it runs.
    if (in == IN_JOIN) REQUIRE(pthread_create(&b.joinee, nullptr, joinee_waits_for_release, &b) == 0);

    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, block_for_a_minute, &b) == 0);
    REQUIRE(zt_wait_for_flag(&b.ready));
    Sleep(50);  // let it reach the wait; a cancel that comes earlier is acted on there too
    CHECK(pthread_cancel(thread) == 0);

    void *value = nullptr;
    // CHECK rather than REQUIRE, so that after a failure the joinee is still released and joined
    // below before `b` goes out of scope.
    CHECK(zt_join(thread, &value));  // well before the minute is up
    CHECK(value == PTHREAD_CANCELED);
    CHECK(b.returned == 0);
    CHECK(b.handler_runs == 1);
    CHECK(b.handler_thread_id == b.thread_id);

    if (in == IN_JOIN) {
        // The cancelled joiner left the joinee joinable.
        SetEvent(b.release);
        void *joinee_value = nullptr;
        CHECK(pthread_join(b.joinee, &joinee_value) == 0);
        CHECK(joinee_value == reinterpret_cast<void *>(42));
    }
    CloseHandle(b.never);
    CloseHandle(b.release);
}

// ------------------------------------------------ asynchronous, built in

TEST_CASE("an asynchronous cancel ends a spinning or blocked thread through the built-in redirection, unwinding on that thread") {
    // This must be 0 for the counts below to hold: with QUSEREX.DLL in use the library would hand
    // a spinning target to QueueUserAPCEx and make no SetThreadContext call of its own.
    CHECK(pthread_zelk_test_features_np(ZELK_FEATURE_QUEUE_USER_APC_EX) == 0);
    bool blocked = GENERATE(false, true);
    INFO((blocked ? "blocked in a cancelable wait" : "spinning"));
    zt_spinner s;
    pthread_t thread;
    REQUIRE(zt_spinner_start(&s, blocked, &thread));

    zt_call_window calls;
    CHECK(pthread_cancel(thread) == 0);
    CHECK(calls.count(ZELK_OP_SuspendThread) == 1);
    CHECK(calls.count(ZELK_OP_GetThreadContext) == 1);
    // A thread in its own code is redirected; one blocked inside the
    // library's wait is not touched, and acts on the request in that wait.
    CHECK(calls.count(ZELK_OP_SetThreadContext) == (blocked ? 0 : 1));
    CHECK(calls.count(ZELK_OP_ResumeThread) == 1);

    // When the cancel did not work, this stops the spin or signals the wait, so that the join
    // below can finish and the failure is reported instead of a hang.
    bool ended = zt_spinner_ended(thread, &s);
    CHECK(ended);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(s.handler_runs == 1);
    CHECK(s.handler_thread_id == s.thread_id);
    CHECK(s.handler_thread_id != GetCurrentThreadId());
    if (s.never) CloseHandle(s.never);
}

// ------------------------------------------------- failed platform calls

struct looper {
    int type;
    volatile LONG ready, stop;
};

void *loop_through_testcancel(void *arg) {
    looper *l = static_cast<looper *>(arg);
    pthread_setcanceltype(l->type, nullptr);
    InterlockedExchange(&l->ready, 1);
    // Each turn passes a cancellation point and sleeps about a millisecond, so a request that is
    // merely pending is soon taken. `stop` is the way out when it is not.
    while (!l->stop) {
        pthread_testcancel();
        Sleep(1);
    }
    return nullptr;
}

TEST_CASE("a request whose signal, suspension or redirection fails stays pending and is taken at the next cancellation point") {
    struct row {
        const char *name;
        int failing_op;
        int type;
        int result;
    };
    // A failed signal is reported to the caller as ESRCH, while a failed suspension or context
    // read still gives 0. In all three rows the request stays recorded, and the target must end as
    // cancelled.
    row r = GENERATE(row{"SetEvent fails on a deferred request", ZELK_OP_SetEvent,
                         PTHREAD_CANCEL_DEFERRED, ESRCH},
                     row{"SuspendThread fails on an asynchronous request", ZELK_OP_SuspendThread,
                         PTHREAD_CANCEL_ASYNCHRONOUS, 0},
                     row{"GetThreadContext fails on an asynchronous request",
                         ZELK_OP_GetThreadContext, PTHREAD_CANCEL_ASYNCHRONOUS, 0});
    INFO(r.name);
    looper l;
    memset(&l, 0, sizeof l);
    l.type = r.type;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, loop_through_testcancel, &l) == 0);
    REQUIRE(zt_wait_for_flag(&l.ready));

    zt_call_window calls;
    // Limits the planned failure to the calling thread, so that the target's own platform calls go
    // through as usual.
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(r.failing_op, 1, 1);
    int result = pthread_cancel(thread);
    // The counts are taken before the reset, and the reset comes before the checks, so the planned
    // failure cannot reach the later wait and join. A `failed` of 1 shows that the cancel really
    // made the call in question.
    long failed = zelk_testing_failed();
    long redirected = calls.count(ZELK_OP_SetThreadContext);
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(0);
    CHECK(failed == 1);
    CHECK(result == r.result);
    CHECK(redirected == 0);  // no context is written that was not read from a suspended thread

    bool ended = zt_thread_ended(thread);
    if (!ended) InterlockedExchange(&l.stop, 1);
    CHECK(ended);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
}

// ------------------------------------------------------------- self-cancel

struct self_cancel {
    int type;
    int result;
    volatile LONG returned, after_testcancel;
};

void *cancel_myself(void *arg) {
    self_cancel *c = static_cast<self_cancel *>(arg);
    pthread_setcanceltype(c->type, nullptr);
    // With the asynchronous type this call does not return, so `result` keeps the -1 set by the
    // test and `returned` stays 0.
    c->result = pthread_cancel(pthread_self());
    InterlockedExchange(&c->returned, 1);
    pthread_testcancel();
    InterlockedExchange(&c->after_testcancel, 1);
    return nullptr;
}

TEST_CASE("a deferred self-cancel returns 0 and acts at the next cancellation point, an asynchronous one does not return") {
    int type = GENERATE(PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS);
    INFO("type " << type);
    self_cancel c;
    memset(&c, 0, sizeof c);
    c.type = type;
    c.result = -1;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, cancel_myself, &c) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(c.after_testcancel == 0);
    if (type == PTHREAD_CANCEL_DEFERRED) {
        CHECK(c.returned == 1);
        CHECK(c.result == 0);
    } else {
        CHECK(c.returned == 0);
    }
}

// ------------------------------------------------ a thread we did not start

struct foreign {
    HANDLE never;
    pthread_t self;
    volatile LONG ready, returned, handler_runs;
};

void note_foreign_handler(void *arg) { InterlockedIncrement(&static_cast<foreign *>(arg)->handler_runs); }

unsigned __stdcall foreign_thread_waits(void *arg) {
    foreign *f = static_cast<foreign *>(arg);
    // No pthread_create gave the main thread a handle to this thread, so it publishes its own. It
    // has to be stored before `ready` is set, because the main thread reads it right after.
    f->self = pthread_self();
    pthread_cleanup_push(note_foreign_handler, f);
    InterlockedExchange(&f->ready, 1);
    pthreadCancelableTimedWait(f->never, 60000);
    InterlockedExchange(&f->returned, 1);
    pthread_cleanup_pop(0);
    return 0;
}

TEST_CASE("a thread the library did not start ends at its next cancellation point with exit code -1 after its handlers") {
    foreign f;
    memset(&f, 0, sizeof f);
    f.never = make_never_signalled_event();
    HANDLE handle = zt_start_foreign_thread(foreign_thread_waits, &f);
    REQUIRE(handle != nullptr);
    REQUIRE(zt_wait_for_flag(&f.ready));
    CHECK(pthread_cancel(f.self) == 0);
    REQUIRE(zt_foreign_ended(handle, f.never));
    // Read only once the thread has ended, as a running thread reports STILL_ACTIVE. A plain
    // return from the routine would give 0, so -1, which is 0xFFFFFFFF as a DWORD, can't come from
    // there.
    DWORD exit_code = 0;
    CHECK(GetExitCodeThread(handle, &exit_code));
    CHECK(exit_code == 0xFFFFFFFFu);
    CHECK(f.returned == 0);
    CHECK(f.handler_runs == 1);
    CloseHandle(handle);
    CloseHandle(f.never);
}

// ---------------------------------------------------------------- no leaks

struct cycle {
    int type;
    HANDLE never;
    volatile LONG ready, stop;
};

void *block_or_spin(void *arg) {
    cycle *c = static_cast<cycle *>(arg);
    if (c->type == PTHREAD_CANCEL_ASYNCHRONOUS) {
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        // Set after the type has changed. The loop below has no cancellation point, so a cancel
        // that came while the type was still deferred would stay pending and the spin would not
        // end.
        InterlockedExchange(&c->ready, 1);
        while (!c->stop) {
        }
    } else {
        InterlockedExchange(&c->ready, 1);
        pthreadCancelableWait(c->never);
    }
    return nullptr;
}

bool create_cancel_join(cycle *c) {
    // The record is used for two cycles; a 1 left from the first would let the second cancel its
    // thread before that thread was ready.
    c->ready = 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, block_or_spin, c) != 0) return false;
    if (!zt_wait_for_flag(&c->ready)) return false;
    if (pthread_cancel(thread) != 0) return false;
    bool ended = zt_thread_ended(thread);
    if (!ended) InterlockedExchange(&c->stop, 1);
    void *value = nullptr;
    return zt_join(thread, &value) && value == PTHREAD_CANCELED;
}

TEST_CASE("a create, cancel and join cycle gives back every event, thread handle, block and record") {
    int type = GENERATE(PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS);
    INFO("type " << type);
    cycle c;
    memset(&c, 0, sizeof c);
    c.type = type;
    c.never = make_never_signalled_event();
    // The first cycle makes what stays: the main thread's record, the pooled record.
    REQUIRE(create_cancel_join(&c));

    // Baselines are taken after the warm-up cycle, and one more cycle must bring each count back
    // to the same number. An equal pool length means the record the second cycle used went back to
    // the pool.
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long pooled = zelk_testing_global("pool_length");
    REQUIRE(create_cancel_join(&c));
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_global("pool_length") == pooled);
    CloseHandle(c.never);
}

// ------------------------------------------------- unknown unwinding code

// Runs the child program next to this one with ZELK_UNWIND_CODE set (or
// unset); returns its exit status, or -2 when it could not be run in time.
long run_unwind_child(const char *code) {
    std::string path = zt_program_beside("cancel_unwind_child.exe");
    if (path.empty()) return -2;

    // The child inherits this process's environment, so the variable is set just before the start
    // and removed straight after it. A null `code` removes it, which is the case without
    // unwinding.
    SetEnvironmentVariableA("ZELK_UNWIND_CODE", code);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // CreateProcess takes its command line as a writable buffer, so it gets a copy of its own
    // rather than the constant text of `path`.
    std::string command = path;
    BOOL started = zt_create_process(path.c_str(), &command[0], FALSE, 0, &startup, &process);
    SetEnvironmentVariableA("ZELK_UNWIND_CODE", nullptr);
    if (!started) return -2;
    CloseHandle(process.hThread);
    long status = -2;
    if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        if (GetExitCodeProcess(process.hProcess, &exit_code)) status = (long)exit_code;
    } else {
        // The status stays -2 here: the 99 given to the killed child is not read back, so a
        // timeout can't pass for a real exit status.
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hProcess);
    return status;
}

TEST_CASE("an unwinding code other than exit or cancel ends the process with status 1") {
    struct row {
        const char *code;  // null: the child does not unwind at all
        long status;
    };
    // The null row is the control: the child ends with 0 when it does not unwind, so the 1 in the
    // other rows comes from the unwinding code and not from the child failing to run.
    row r = GENERATE(row{nullptr, 0}, row{"0", 1}, row{"3", 1}, row{"-1", 1}, row{"100", 1});
    INFO("code " << (r.code ? r.code : "none"));
    CHECK(run_unwind_child(r.code) == r.status);
}

TEST_CASE("the library raises no exceptions") { CHECK(zelk_get_exception_services_code() == 0); }

}  // namespace
