// Thread-specific data keys: values, associations, the destructor pass at
// thread end, key deletion, the slot read that keeps both last-error values,
// and the failure paths. Threads here are foreign threads (started with
// _beginthreadex), whose implicit records are released at their thread detach;
// the destructor pass is also run on library threads, whose start wrapper runs
// it before the thread leaves, to show that both ends give the same results.
#include <catch2/catch.hpp>

#include "../core/core_test.h"

namespace {

// What one key's destructor saw.
struct destructor_log {
    pthread_key_t key = nullptr;
    pthread_key_t store_under = nullptr;  // a key to store under from the destructor
    bool store_again = false;             // store the value again under its own key
    bool delete_own_key = false;
    int calls = 0;
    DWORD thread_ids[8] = {};
    void *values[8] = {};
    void *own_value_during[8] = {};
};

destructor_log logs[2];

void log_call(destructor_log &log, void *value) {
    if (log.calls < 8) {
        log.thread_ids[log.calls] = GetCurrentThreadId();
        log.values[log.calls] = value;
        log.own_value_during[log.calls] = pthread_getspecific(log.key);
    }
    ++log.calls;
    if (log.store_again) pthread_setspecific(log.key, value);
    if (log.store_under) pthread_setspecific(log.store_under, value);
    if (log.delete_own_key) {
        pthread_key_delete(log.key);
        log.key = nullptr;
    }
}
void destructor_0(void *value) { log_call(logs[0], value); }
void destructor_1(void *value) { log_call(logs[1], value); }

void reset_logs() {
    for (auto &log : logs) log = destructor_log();
}

int token_a, token_b;

struct store_plan {
    pthread_key_t key;
    const void *values[3];  // stored in turn; stops at the first null after index 0
    int stores;
    int results[3];
    bool key_has_association;
    bool one_association;
    long calloc_on_later_stores;
    DWORD thread_id;
};

unsigned __stdcall store_values(void *argument) {
    store_plan *plan = static_cast<store_plan *>(argument);
    plan->thread_id = GetCurrentThreadId();
    pthread_self();
    plan->results[0] = pthread_setspecific(plan->key, plan->values[0]);
    long calloc_before = zelk_testing_count(ZELK_OP_calloc);
    for (int i = 1; i < plan->stores; ++i)
        plan->results[i] = pthread_setspecific(plan->key, plan->values[i]);
    plan->calloc_on_later_stores = zelk_testing_count(ZELK_OP_calloc) - calloc_before;
    zelk_thread_t *self = zelk_record_of(pthread_self());
    plan->key_has_association = plan->key->threads != nullptr;
    plan->one_association = self->key_assocs && !self->key_assocs->thread_next &&
                            plan->key->threads && !plan->key->threads->key_next &&
                            plan->key->threads->thread == self;
    return 0;
}

struct started_routine {
    unsigned(__stdcall *routine)(void *);
    void *argument;
};

void *run_started_routine(void *argument) {
    started_routine *started = static_cast<started_routine *>(argument);
    started->routine(started->argument);
    return nullptr;
}

// Runs routine on a thread of the kind asked for and waits for its end.
bool run_on_thread(bool library_thread, unsigned(__stdcall *routine)(void *), void *argument) {
    if (!library_thread) return zt_run_foreign(routine, argument);
    started_routine started = {routine, argument};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_started_routine, &started) != 0) return false;
    return zt_join(thread);
}

}  // namespace

TEST_CASE("a destructor that stores its value again is called in four sweeps, then the value is dropped") {
    bool library_thread = GENERATE(false, true);
    INFO((library_thread ? "a library thread" : "a thread the library did not start"));
    reset_logs();
    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);
    logs[0].store_again = true;

    store_plan plan{logs[0].key, {&token_a}, 1, {}, false, false, 0, 0};
    REQUIRE(run_on_thread(library_thread, &store_values, &plan));
    CHECK(plan.results[0] == 0);
    REQUIRE(logs[0].calls == PTHREAD_DESTRUCTOR_ITERATIONS);
    for (int call = 0; call < PTHREAD_DESTRUCTOR_ITERATIONS; ++call) {
        INFO("call " << call);
        CHECK(logs[0].thread_ids[call] == plan.thread_id);  // on the ending thread
        CHECK(logs[0].values[call] == &token_a);
        // The slot is cleared before its destructor runs.
        CHECK(logs[0].own_value_during[call] == nullptr);
    }
    // The pass ends with every association of the thread freed.
    CHECK(logs[0].key->threads == nullptr);
    CHECK(pthread_key_delete(logs[0].key) == 0);
}

TEST_CASE("a value that a destructor stores under another key has that key's destructor called in the next sweep") {
    bool library_thread = GENERATE(false, true);
    INFO((library_thread ? "a library thread" : "a thread the library did not start"));
    reset_logs();
    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);
    REQUIRE(pthread_key_create(&logs[1].key, &destructor_1) == 0);
    logs[0].store_under = logs[1].key;

    store_plan plan{logs[0].key, {&token_b}, 1, {}, false, false, 0, 0};
    REQUIRE(run_on_thread(library_thread, &store_values, &plan));
    CHECK(logs[0].calls == 1);
    CHECK(logs[1].calls == 1);
    CHECK(logs[1].values[0] == &token_b);
    CHECK(logs[1].thread_ids[0] == plan.thread_id);
    CHECK(logs[0].key->threads == nullptr);
    CHECK(logs[1].key->threads == nullptr);
    CHECK(pthread_key_delete(logs[0].key) == 0);
    CHECK(pthread_key_delete(logs[1].key) == 0);
}

namespace {

struct two_keys {
    pthread_key_t a, b;
};

unsigned __stdcall store_under_both(void *argument) {
    two_keys *keys = static_cast<two_keys *>(argument);
    pthread_setspecific(keys->a, &token_a);
    pthread_setspecific(keys->b, &token_b);
    return 0;
}

}  // namespace

TEST_CASE("a destructor may delete its own key") {
    reset_logs();
    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);
    REQUIRE(pthread_key_create(&logs[1].key, &destructor_1) == 0);
    logs[0].delete_own_key = true;
    long memory_before = zt_memory_outside_pool();

    // The thread stores under both keys; whichever destructor runs first, the
    // pass must not follow the association that the deletion freed.
    two_keys keys{logs[0].key, logs[1].key};
    REQUIRE(zt_run_foreign(&store_under_both, &keys));
    CHECK(logs[0].calls == 1);
    CHECK(logs[1].calls == 1);
    CHECK(logs[0].key == nullptr);
    CHECK(logs[1].key->threads == nullptr);
    CHECK(pthread_key_delete(logs[1].key) == 0);
    // Left over from the heap outside the pool (where the thread's record
    // and its locks now wait): nothing, less the deleted key's record.
    CHECK(zt_memory_outside_pool() - memory_before <= 0);
}

TEST_CASE("a value stored and then cleared gets no destructor call, and two stores make one association") {
    reset_logs();
    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);

    SECTION("stored, then null") {
        store_plan plan{logs[0].key, {&token_a, nullptr}, 2, {}, false, false, 0, 0};
        REQUIRE(zt_run_foreign(&store_values, &plan));
        CHECK(plan.results[0] == 0);
        CHECK(plan.results[1] == 0);
        // Storing null keeps the association; the first sweep frees it.
        CHECK(plan.key_has_association);
        CHECK(logs[0].calls == 0);
    }
    SECTION("stored twice") {
        store_plan plan{logs[0].key, {&token_a, &token_b}, 2, {}, false, false, 0, 0};
        REQUIRE(zt_run_foreign(&store_values, &plan));
        CHECK(plan.one_association);
        CHECK(plan.calloc_on_later_stores == 0);
        REQUIRE(logs[0].calls == 1);
        CHECK(logs[0].values[0] == &token_b);
    }
    CHECK(logs[0].key->threads == nullptr);
    CHECK(pthread_key_delete(logs[0].key) == 0);
}

namespace {

// A foreign thread that takes its record, then (on the first signal) stores a
// value, then (on the second) ends.
struct parked_storer {
    pthread_key_t key = nullptr;
    HANDLE store_now = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE end_now = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG has_record = 0;
    volatile LONG stored = 0;
    int result = -1;
    ~parked_storer() {
        CloseHandle(store_now);
        CloseHandle(end_now);
    }
};

unsigned __stdcall park_and_store(void *argument) {
    parked_storer *storer = static_cast<parked_storer *>(argument);
    pthread_self();
    InterlockedExchange(&storer->has_record, 1);
    WaitForSingleObject(storer->store_now, ZT_PATIENCE_MS);
    storer->result = pthread_setspecific(storer->key, &token_b);
    InterlockedExchange(&storer->stored, 1);
    WaitForSingleObject(storer->end_now, ZT_PATIENCE_MS);
    return 0;
}

}  // namespace

TEST_CASE("a key deleted while threads hold values gets no destructor call, at once or at a thread's end") {
    reset_logs();
    // The main thread's own lock record is made beforehand, so that the
    // memory balance below sees only what the key brings.
    pthread_key_t warm_up;
    REQUIRE(pthread_key_create(&warm_up, &destructor_1) == 0);
    REQUIRE(pthread_setspecific(warm_up, &token_a) == 0);
    REQUIRE(pthread_setspecific(warm_up, nullptr) == 0);
    REQUIRE(pthread_key_delete(warm_up) == 0);

    // Measured before the thread takes its record: that record, and the locks
    // it makes, end up in the pool, outside this balance.
    long memory_before = zt_memory_outside_pool();
    parked_storer storer;
    HANDLE thread = zt_start_foreign_thread(&park_and_store, &storer);
    REQUIRE(thread);
    REQUIRE(zt_wait_for_flag(&storer.has_record));

    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);
    storer.key = logs[0].key;
    REQUIRE(pthread_setspecific(logs[0].key, &token_a) == 0);
    SetEvent(storer.store_now);
    REQUIRE(zt_wait_for_flag(&storer.stored));
    CHECK(storer.result == 0);

    CHECK(pthread_key_delete(logs[0].key) == 0);
    CHECK(logs[0].calls == 0);
    SetEvent(storer.end_now);
    CHECK(zt_wait(thread));
    CloseHandle(thread);
    CHECK(logs[0].calls == 0);
    // Key, key lock and both associations went back to the heap; the thread's
    // record is pooled with its lock records.
    CHECK(zt_memory_outside_pool() == memory_before);
}

TEST_CASE("a key without a destructor, or a null value, is stored without a lock or an allocation") {
    pthread_self();
    struct { bool with_destructor; const void *value; } cases[] = {{false, &token_a}, {true, nullptr}};
    for (auto &c : cases) {
        INFO("destructor " << c.with_destructor << ", value " << c.value);
        reset_logs();
        pthread_key_t key;
        REQUIRE(pthread_key_create(&key, c.with_destructor ? &destructor_0 : nullptr) == 0);
        zt_call_window window;
        CHECK(pthread_setspecific(key, c.value) == 0);
        CHECK(zelk_testing_count_kind(ZELK_KIND_I) == 0);  // no lock word touched
        CHECK(window.count(ZELK_OP_EnterCriticalSection) == 0);
        CHECK(window.count(ZELK_OP_CreateEventA) == 0);
        CHECK(window.count(ZELK_OP_calloc) == 0);
        CHECK(window.count(ZELK_OP_TlsSetValue) == 1);
        CHECK(key->threads == nullptr);
        // Its lock was never made: still 0 without a destructor, still the
        // static initialiser with one.
        CHECK(key->key_lock == (c.with_destructor ? PTHREAD_MUTEX_INITIALIZER : nullptr));
        CHECK(pthread_getspecific(key) == c.value);
        CHECK(pthread_key_delete(key) == 0);
    }
}

namespace {

typedef void(WINAPI *wsa_set_fn)(int);
typedef int(WINAPI *wsa_get_fn)(void);

}  // namespace

TEST_CASE("getspecific reads the slot without a lock or an allocation and keeps both last-error values") {
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, &destructor_0) == 0);
    REQUIRE(pthread_setspecific(key, &token_a) == 0);

    zt_call_window window;
    CHECK(pthread_getspecific(key) == &token_a);
    CHECK(zelk_testing_count_kind(ZELK_KIND_I) == 0);
    CHECK(window.count(ZELK_OP_EnterCriticalSection) == 0);
    CHECK(window.count(ZELK_OP_calloc) + window.count(ZELK_OP_malloc) == 0);
    CHECK(window.count(ZELK_OP_TlsGetValue) == 1);

    // A plain slot read resets the last-error value; the library's does not.
    SetLastError(1234);
    TlsGetValue(key->slot);
    INFO("a plain TlsGetValue leaves last error " << GetLastError());
    SetLastError(1234);
    CHECK(pthread_getspecific(key) == &token_a);
    CHECK(GetLastError() == 1234);

    HMODULE sockets = LoadLibraryA("ws2_32.dll");
    REQUIRE(sockets);
    wsa_set_fn wsa_set = reinterpret_cast<wsa_set_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(sockets, "WSASetLastError")));
    wsa_get_fn wsa_get = reinterpret_cast<wsa_get_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(sockets, "WSAGetLastError")));
    REQUIRE(wsa_set);
    REQUIRE(wsa_get);
    wsa_set(10054);
    CHECK(pthread_getspecific(key) == &token_a);
    CHECK(wsa_get() == 10054);
    CHECK(pthread_getspecific(nullptr) == nullptr);
    CHECK(wsa_get() == 10054);
    FreeLibrary(sockets);

    CHECK(pthread_setspecific(key, nullptr) == 0);
    CHECK(pthread_key_delete(key) == 0);
}

TEST_CASE("a null key stores nothing, reads null and deletes as a no-op") {
    zt_call_window window;
    CHECK(pthread_setspecific(nullptr, &token_a) == 0);
    CHECK(window.count(ZELK_OP_TlsSetValue) == 0);
    CHECK(pthread_getspecific(nullptr) == nullptr);
    CHECK(pthread_key_delete(nullptr) == 0);
    CHECK(window.count(ZELK_OP_free) == 0);
}

TEST_CASE("key create without a slot or memory fails with a null key and leaves nothing") {
    struct { int op; int result; } cases[] = {{ZELK_OP_TlsAlloc, EAGAIN}, {ZELK_OP_calloc, ENOMEM}};
    for (auto &c : cases) {
        INFO("failing " << zelk_testing_op_name(c.op));
        long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
        pthread_key_t key = reinterpret_cast<pthread_key_t>(&token_a);
        zelk_testing_reset();
        zelk_testing_fail(c.op, 1, 1);
        CHECK(pthread_key_create(&key, &destructor_0) == c.result);
        CHECK(zelk_testing_failed() == 1);
        zelk_testing_reset();
        CHECK(key == nullptr);
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    }
}

namespace {

// Failure paths of pthread_setspecific on one foreign thread, in turn.
struct failing_stores {
    pthread_key_t ready_key;  // a key whose lock record exists already
    pthread_key_t other_key;  // a second such key
    int thread_lock_result;
    void *after_thread_lock_failure;
    bool lists_untouched;
    int retry_result;
    int association_result;
    void *after_association_failure;
    int write_result;
    bool association_kept;
};

unsigned __stdcall fail_stores(void *argument) {
    failing_stores *run = static_cast<failing_stores *>(argument);
    zelk_thread_t *self = zelk_record_of(pthread_self());
    zelk_key_assoc_t *ready_head = run->ready_key->threads;
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());

    // This thread's lock record is made on its first store under a key with a
    // destructor: fail that allocation.
    zelk_testing_fail(ZELK_OP_calloc, 1, 1);
    run->thread_lock_result = pthread_setspecific(run->ready_key, &token_a);
    run->after_thread_lock_failure = pthread_getspecific(run->ready_key);
    run->lists_untouched = self->key_assocs == nullptr && run->ready_key->threads == ready_head;
    zelk_testing_fail(ZELK_OP_calloc, 0, 0);
    run->retry_result = pthread_setspecific(run->ready_key, &token_a);

    // The association's own allocation fails.
    zelk_testing_fail(ZELK_OP_calloc, 1, 1);
    run->association_result = pthread_setspecific(run->other_key, &token_b);
    run->after_association_failure = pthread_getspecific(run->other_key);
    zelk_testing_fail(ZELK_OP_calloc, 0, 0);

    // The slot write fails after the association was made.
    zelk_testing_fail(ZELK_OP_TlsSetValue, 1, 1);
    run->write_result = pthread_setspecific(run->other_key, &token_b);
    zelk_testing_reset();
    run->association_kept = run->other_key->threads && run->other_key->threads->thread == self;
    return 0;
}

}  // namespace

TEST_CASE("setspecific that cannot make a lock, an association or the write stores nothing and says so") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    reset_logs();
    REQUIRE(pthread_key_create(&logs[0].key, &destructor_0) == 0);
    pthread_self();

    // The key's lock record cannot be made: the store fails with the lock's
    // error rather than storing a value whose destructor would never run.
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_calloc, 1, 1);
    CHECK(pthread_setspecific(logs[0].key, &token_a) == ENOMEM);
    zelk_testing_reset();
    CHECK(pthread_getspecific(logs[0].key) == nullptr);
    CHECK(logs[0].key->threads == nullptr);
    zelk_testing_fail(ZELK_OP_CreateEventA, 1, 1);
    CHECK(pthread_setspecific(logs[0].key, &token_a) != 0);
    zelk_testing_reset();
    CHECK(pthread_getspecific(logs[0].key) == nullptr);
    CHECK(logs[0].key->threads == nullptr);

    // Without faults the same store works; the key lock now exists.
    REQUIRE(pthread_setspecific(logs[0].key, &token_a) == 0);
    REQUIRE(pthread_key_create(&logs[1].key, &destructor_1) == 0);
    REQUIRE(pthread_setspecific(logs[1].key, &token_a) == 0);

    failing_stores run{};
    run.ready_key = logs[0].key;
    run.other_key = logs[1].key;
    REQUIRE(zt_run_foreign(&fail_stores, &run));
    CHECK(run.thread_lock_result == ENOMEM);
    CHECK(run.after_thread_lock_failure == nullptr);
    CHECK(run.lists_untouched);
    CHECK(run.retry_result == 0);
    CHECK(run.association_result == ENOMEM);
    CHECK(run.after_association_failure == nullptr);
    CHECK(run.write_result == EAGAIN);
    CHECK(run.association_kept);
    // The thread's end: one destructor call for the value that was stored,
    // none for the write that failed; its associations are gone.
    CHECK(logs[0].calls == 1);
    CHECK(logs[1].calls == 0);
    REQUIRE(logs[0].key->threads != nullptr);  // the main thread's
    CHECK(logs[0].key->threads->key_next == nullptr);
    REQUIRE(logs[1].key->threads != nullptr);
    CHECK(logs[1].key->threads->key_next == nullptr);

    CHECK(pthread_key_delete(logs[0].key) == 0);
    CHECK(pthread_key_delete(logs[1].key) == 0);
}

TEST_CASE("a process can make PTHREAD_KEYS_MAX keys at once, and not one more") {
    static pthread_key_t keys[PTHREAD_KEYS_MAX];
    int made = 0;
    while (made < PTHREAD_KEYS_MAX && pthread_key_create(&keys[made], nullptr) == 0) ++made;
    // Each key holds its own value.
    for (int i = 0; i < made; ++i) pthread_setspecific(keys[i], &keys[i]);
    int distinct = 0;
    for (int i = 0; i < made; ++i) distinct += pthread_getspecific(keys[i]) == &keys[i];

    // Past the limit: EAGAIN and a null key, with or without a destructor,
    // while Windows still has slots; nothing is taken for the refusal.
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    zelk_testing_reset();
    pthread_key_t extra = reinterpret_cast<pthread_key_t>(&token_a);
    int beyond = pthread_key_create(&extra, nullptr);
    pthread_key_t extra_with_destructor = reinterpret_cast<pthread_key_t>(&token_a);
    int beyond_with_destructor = pthread_key_create(&extra_with_destructor, &destructor_0);
    long slots_taken = zelk_testing_count(ZELK_OP_TlsAlloc);
    long memory_after = zelk_testing_live(ZELK_LIVE_MEMORY);
    DWORD windows_slot = TlsAlloc();  // what Windows would still give
    if (windows_slot != TLS_OUT_OF_INDEXES) TlsFree(windows_slot);

    // A deleted key makes room for one more, and only one.
    int after_delete = -1, again = -1;
    pthread_key_t replacement = nullptr, refused = nullptr;
    if (made > 0) {
        pthread_key_delete(keys[made - 1]);
        after_delete = pthread_key_create(&replacement, nullptr);
        again = pthread_key_create(&refused, nullptr);
        if (after_delete == 0) keys[made - 1] = replacement;
    }
    for (int i = 0; i < made; ++i) pthread_key_delete(keys[i]);
    if (again == 0) pthread_key_delete(refused);

    CHECK(made == PTHREAD_KEYS_MAX);
    CHECK(distinct == made);
    CHECK(beyond == EAGAIN);
    CHECK(extra == nullptr);
    CHECK(beyond_with_destructor == EAGAIN);
    CHECK(extra_with_destructor == nullptr);
    CHECK(slots_taken == 0);
    CHECK(memory_after == memory);
    CHECK(windows_slot != TLS_OUT_OF_INDEXES);
    CHECK(after_delete == 0);
    CHECK(again == EAGAIN);
    CHECK(refused == nullptr);
    // Every key deleted, the full count is there again.
    pthread_key_t fresh = nullptr;
    CHECK(pthread_key_create(&fresh, nullptr) == 0);
    CHECK(pthread_key_delete(fresh) == 0);
}
