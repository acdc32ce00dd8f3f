// The static library: a program that attaches and detaches the library itself,
// and the internal routines the DLL does not export, the built-in
// compare-exchange and the deadline conversion, called directly.
#include <catch2/catch.hpp>

#include <limits>

#include "zelk_test.h"

#include "core/internal.h"

namespace {

// Attached for the program's whole run; the statically linked library has no
// DllMain to do it.
struct attach_for_the_run {
    // Runs as a static initialiser, so the library is attached before the first test starts. The
    // result is dropped here; the REQUIRE on zelk_attached in the first test is what reports a
    // failed attach.
    attach_for_the_run() { pthread_zelk_process_attach_np(); }
} attach_once;

// Thread routine that copies its handle out through argument before it detaches, so that the test
// can still use the handle once the record has gone to the pool.
unsigned __stdcall take_record_and_detach(void *argument) {
    *static_cast<pthread_t *>(argument) = pthread_self();
    // What DLL_THREAD_DETACH does for a DLL.
    pthread_zelk_thread_detach_np();
    return 0;
}

// Counts the pooled records by walking the list under the pool's lock, so no other thread can
// relink a record mid-walk. The test calls this only while the library is attached; after the
// detach it looks at the head and tail directly.
long pool_length() {
    long length = 0;
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    // The list ends in the marker ZELK_POOL_END, not in a null pointer, so an empty pool is one
    // whose head is the marker.
    for (zelk_thread_t *record = zelk_record_pool_head; record != ZELK_POOL_END;
         record = record->pool_next)
        ++length;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    return length;
}

}  // namespace

TEST_CASE("a statically linked program attaches, detaches and attaches again") {
    REQUIRE(zelk_attached == 1);
    REQUIRE(zelk_self_key != nullptr);
    REQUIRE(zelk_cleanup_stack_key != nullptr);
    CHECK(zelk_interlocked_compare_exchange != nullptr);
    CHECK(zelk_register_cancellation == &zelk_redirect_cancellation);

    pthread_t ended = {nullptr, 0};
    HANDLE thread = zt_start_foreign_thread(&take_record_and_detach, &ended);
    REQUIRE(thread);
    REQUIRE(zt_wait(thread));
    CloseHandle(thread);
    REQUIRE(ended.record != nullptr);
    CHECK(pool_length() == 1);
    // Signal 0 delivers nothing and only asks whether the handle names a live thread. The record
    // still exists in the pool, yet the old handle must be refused.
    CHECK(pthread_kill(ended, 0) == ESRCH);

    // Sets up leftovers for the detach below: a key deleted while this thread still has a value
    // under it, and a main thread that still holds its implicit record.
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    int value = 1;
    REQUIRE(pthread_setspecific(key, &value) == 0);
    REQUIRE(pthread_key_delete(key) == 0);
    pthread_t main_self = pthread_self();
    REQUIRE(main_self.record != nullptr);

    CHECK(pthread_zelk_process_detach_np() == TRUE);
    CHECK(zelk_attached == 0);
    CHECK(zelk_self_key == nullptr);
    CHECK(zelk_cleanup_stack_key == nullptr);
    // The one record counted above must be gone after the detach, with both ends of the list back
    // at the marker.
    CHECK(zelk_record_pool_head == ZELK_POOL_END);
    CHECK(zelk_record_pool_tail == ZELK_POOL_END);
    CHECK(zelk_kernel32_module == nullptr);

    REQUIRE(pthread_zelk_process_attach_np() == TRUE);
    CHECK(zelk_attached == 1);
    CHECK(pool_length() == 0);
    // The main thread had a record before the detach. After the new attach it must get one again,
    // and a second pthread_self must give that same one.
    pthread_t fresh = pthread_self();
    CHECK(fresh.record != nullptr);
    CHECK(pthread_equal(fresh, pthread_self()) == 1);
}

TEST_CASE("the built-in compare-exchange replaces only a matching word and returns the old value, with and without the bus lock") {
    // The flag is global to the process, so it is put back at the end for the tests that follow.
    // The cases use CHECK, which carries on after a failure and so still reaches the restore.
    int saved = zelk_multiprocessor;
    // In the second row the word 5 differs from the comparand 6, so the call returns 5 and the 7
    // is not stored. The last row compares LONG_MAX with LONG_MIN, which differ in every bit.
    struct { LONG word, exchange, comparand, old, after; } cases[] = {
        {5, 7, 5, 5, 7},                    // match: replaced
        {5, 7, 6, 5, 5},                    // no match: unchanged
        {-1, 0, -1, -1, 0},                 // the values lock words use
        {0, -1, 0, 0, -1},
        {LONG_MIN, LONG_MAX, LONG_MIN, LONG_MIN, LONG_MAX},
        {LONG_MAX, 1, LONG_MIN, LONG_MAX, LONG_MAX},
    };
    for (int multiprocessor : {1, 0}) {
        zelk_multiprocessor = multiprocessor;
        for (auto &c : cases) {
            INFO("bus lock " << multiprocessor << ", word " << c.word << ", exchange " << c.exchange
                             << ", comparand " << c.comparand);
            // Each case gets a fresh word because a match overwrites it. No other thread touches
            // it, so the results must be the same without the bus lock.
            LONG volatile word = c.word;
            CHECK(zelk_compare_exchange_fallback(&word, c.exchange, c.comparand) == c.old);
            CHECK(word == c.after);
        }
    }
    zelk_multiprocessor = saved;
}

namespace {

constexpr int counting_threads = 4;
constexpr int increments_each = 20000;

// Shared by all counting threads. It lives on the test's stack, so the threads must have ended
// before the test returns.
struct counter_run {
    LONG volatile word;
    HANDLE start;
};

unsigned __stdcall count_with_fallback(void *argument) {
    counter_run *run = static_cast<counter_run *>(argument);
    WaitForSingleObject(run->start, ZT_PATIENCE_MS);
    for (int i = 0; i < increments_each; ++i) {
        LONG seen = run->word;
        LONG previous;
        // A returned value other than seen means another thread changed the word first, and
        // nothing was stored. The returned value becomes the next guess: with seen 10 and the word
        // already 11, the call returns 11 and the next try goes from 11 to 12.
        while ((previous = zelk_compare_exchange_fallback(&run->word, seen + 1, seen)) != seen)
            seen = previous;
    }
    return 0;
}

}  // namespace

TEST_CASE("the locked built-in compare-exchange loses no update between threads") {
    int saved = zelk_multiprocessor;
    zelk_multiprocessor = 1;
    // A manual-reset event that starts unset: one SetEvent frees every waiting thread, and a
    // thread that arrives late passes straight through. Starting together makes the threads
    // compete for the word.
    counter_run run{0, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE threads[counting_threads];
    for (HANDLE &thread : threads) {
        thread = zt_start_foreign_thread(&count_with_fallback, &run);
        REQUIRE(thread);
    }
    SetEvent(run.start);
    CHECK(WaitForMultipleObjects(counting_threads, threads, TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(run.start);
    // 4 threads times 20000 increments give 80000; each lost update would leave the word one
    // lower.
    CHECK(run.word == counting_threads * increments_each);
    zelk_multiprocessor = saved;
}

namespace {

constexpr long long ns_per_ms = 1000000;

// A deadline offset_ns from now on clock, or at a fixed time when fixed.
struct deadline_case {
    const char *what;
    // With fixed set this goes unchanged into tv_nsec, so it must then lie within 0..999,999,999.
    long long offset_ns;
    bool fixed;           // offset_ns is the deadline itself, not an offset
    long long fixed_sec;  // with fixed: the deadline's seconds
    long long expected_max_ms;  // -1: ceil of the distance; else the result is this
};

// INFINITE is 0xFFFFFFFF, so the longest finite wait is 0xFFFFFFFE ms and longer distances are cut
// to it. The 64-bit extremes cannot be turned into nanoseconds by a plain multiplication, which
// would overflow a long long; they must still come out as the longest wait and as 0.
const deadline_case deadline_cases[] = {
    {"one second in the past", -1000 * ns_per_ms, false, 0, 0},
    {"now", 0, false, 0, 0},
    {"1 ns ahead waits a whole millisecond", 1, false, 0, -1},
    {"999 999 ns ahead", 999999, false, 0, -1},
    {"1 ms and 1 ns ahead", ns_per_ms + 1, false, 0, -1},
    {"1.5 ms ahead", ns_per_ms * 3 / 2, false, 0, -1},
    {"0xFFFFFFFD ms ahead", 0xFFFFFFFDLL * ns_per_ms, false, 0, -1},
    {"0xFFFFFFFF ms ahead is not INFINITE", 0xFFFFFFFFLL * ns_per_ms, false, 0, 0xFFFFFFFELL},
    {"2^32 ms ahead is the longest finite wait", 0x100000000LL * ns_per_ms, false, 0, 0xFFFFFFFELL},
    {"the latest second a 32-bit time_t holds", 999999999, true, 0x7FFFFFFFLL, 0xFFFFFFFELL},
    {"the latest second a 64-bit time_t holds", 999999999, true, 0x7FFFFFFFFFFFFFFFLL, 0xFFFFFFFELL},
    {"the epoch", 0, true, 0, 0},
    {"before the epoch", 0, true, -1000, 0},
    {"the earliest second a 64-bit time_t holds", 0, true, -0x7FFFFFFFFFFFFFFFLL - 1, 0},
};

// Adding one less than a millisecond before dividing rounds up: 1 ns gives 1, 1,000,001 ns gives
// 2. Zero and negative distances give 0, since the deadline has passed.
long long ceil_ms(long long ns) { return ns <= 0 ? 0 : (ns + ns_per_ms - 1) / ns_per_ms; }

}  // namespace

TEST_CASE("a deadline becomes the milliseconds from now, rounded up, never INFINITE") {
    const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC};
    for (int clock : clocks) {
        for (const deadline_case &c : deadline_cases) {
            INFO(c.what << " on clock " << clock);
            // Read before the deadline is converted, and again afterwards, because the clock moves
            // on during the calls and the exact distance cannot be known.
            long long before = zelk_clock_now(clock);
            zelk_timespec wide;
            long long at = c.fixed ? 0 : before + c.offset_ns;
            wide.tv_sec = c.fixed ? c.fixed_sec : at / 1000000000LL;
            wide.tv_nsec = static_cast<long>(c.fixed ? c.offset_ns : at % 1000000000LL);
            zelk_deadline deadline;
            REQUIRE(zelk_deadline_make(&deadline, clock, &wide) == 0);
            long long result = zelk_deadline_ms(&deadline);
            long long after = zelk_clock_now(clock);
            if (c.expected_max_ms >= 0) {
                CHECK(result == c.expected_max_ms);
            } else {
                // Rounded up from the distance the routine saw, which lies
                // between the distances before and after the call.
                CHECK(result <= ceil_ms(deadline.ns - before));
                CHECK(result >= ceil_ms(deadline.ns - after));
                // A wait of result milliseconds must not end before the deadline; rounding down
                // would wake the waiter early.
                CHECK(result * ns_per_ms >= deadline.ns - after);
            }
        }
    }
}

TEST_CASE("a deadline whose nanoseconds lie outside 0..999,999,999 is refused") {
    // The first two values are the nearest ones outside the range, one at each end.
    const long bad[] = {-1, 1000000000, -1000000000, 0x7FFFFFFF};
    for (long nsec : bad) {
        CAPTURE(nsec);
        zelk_timespec wide = {1, nsec};
        zelk_deadline deadline;
        CHECK(zelk_deadline_make(&deadline, CLOCK_REALTIME, &wide) == EINVAL);
        CHECK(zelk_deadline_read(&deadline, CLOCK_MONOTONIC, &wide) == EINVAL);
    }
    // The largest nanosecond value allowed, so the two refusals below can come only from the clock
    // id and the null pointer.
    zelk_timespec fine = {1, 999999999};
    zelk_deadline deadline;
    CHECK(zelk_deadline_read(&deadline, CLOCK_PROCESS_CPUTIME_ID, &fine) == EINVAL);
    CHECK(zelk_deadline_read(&deadline, CLOCK_REALTIME, nullptr) == EINVAL);
    CHECK(zelk_deadline_read(&deadline, CLOCK_REALTIME, &fine) == 0);
}
