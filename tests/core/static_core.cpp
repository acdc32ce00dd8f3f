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
    attach_for_the_run() { pthread_zelk_process_attach_np(); }
} attach_once;

unsigned __stdcall take_record_and_detach(void *argument) {
    *static_cast<pthread_t *>(argument) = pthread_self();
    // What DLL_THREAD_DETACH does for a DLL.
    pthread_zelk_thread_detach_np();
    return 0;
}

long pool_length() {
    long length = 0;
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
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
    CHECK(pthread_kill(ended, 0) == ESRCH);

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
    CHECK(zelk_record_pool_head == ZELK_POOL_END);
    CHECK(zelk_record_pool_tail == ZELK_POOL_END);
    CHECK(zelk_kernel32_module == nullptr);

    REQUIRE(pthread_zelk_process_attach_np() == TRUE);
    CHECK(zelk_attached == 1);
    CHECK(pool_length() == 0);
    pthread_t fresh = pthread_self();
    CHECK(fresh.record != nullptr);
    CHECK(pthread_equal(fresh, pthread_self()) == 1);
}

TEST_CASE("the built-in compare-exchange replaces only a matching word and returns the old value, with and without the bus lock") {
    int saved = zelk_multiprocessor;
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
        while ((previous = zelk_compare_exchange_fallback(&run->word, seen + 1, seen)) != seen)
            seen = previous;
    }
    return 0;
}

}  // namespace

TEST_CASE("the locked built-in compare-exchange loses no update between threads") {
    int saved = zelk_multiprocessor;
    zelk_multiprocessor = 1;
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
    CHECK(run.word == counting_threads * increments_each);
    zelk_multiprocessor = saved;
}

namespace {

typedef decltype(timespec{}.tv_sec) seconds_t;

timespec at_ms(long long ms) {
    timespec deadline;
    deadline.tv_sec = static_cast<seconds_t>(ms / 1000);
    deadline.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return deadline;
}
timespec at(long long seconds, long nanoseconds) {
    timespec deadline;
    deadline.tv_sec = static_cast<seconds_t>(seconds);
    deadline.tv_nsec = nanoseconds;
    return deadline;
}
long long next_second_ms(long long now) { return (now / 1000 + 1) * 1000; }

struct deadline_case {
    const char *what;
    timespec (*deadline)(long long now);
    long long (*expected)(long long now);
};

const deadline_case deadline_cases[] = {
    {"one second in the past", [](long long now) { return at_ms(now - 1000); },
     [](long long) { return 0LL; }},
    {"now, to the millisecond", [](long long now) { return at_ms(now); },
     [](long long) { return 0LL; }},
    {"now plus 1 ms", [](long long now) { return at_ms(now + 1); }, [](long long) { return 1LL; }},
    {"a whole second plus 499 999 ns rounds down",
     [](long long now) { return at(next_second_ms(now) / 1000, 499999); },
     [](long long now) { return next_second_ms(now) - now; }},
    {"a whole second plus 500 000 ns rounds up",
     [](long long now) { return at(next_second_ms(now) / 1000, 500000); },
     [](long long now) { return next_second_ms(now) - now + 1; }},
    {"a whole second plus 999 999 999 ns is the next second",
     [](long long now) { return at(next_second_ms(now) / 1000, 999999999); },
     [](long long now) { return next_second_ms(now) + 1000 - now; }},
    {"0xFFFFFFFD ms ahead", [](long long now) { return at_ms(now + 0xFFFFFFFDLL); },
     [](long long) { return 0xFFFFFFFDLL; }},
    {"0xFFFFFFFE ms ahead", [](long long now) { return at_ms(now + 0xFFFFFFFELL); },
     [](long long) { return 0xFFFFFFFELL; }},
    {"0xFFFFFFFF ms ahead is not INFINITE", [](long long now) { return at_ms(now + 0xFFFFFFFFLL); },
     [](long long) { return 0xFFFFFFFELL; }},
    {"2^32 ms ahead is the longest finite wait", [](long long now) { return at_ms(now + 0x100000000LL); },
     [](long long) { return 0xFFFFFFFELL; }},
    {"the latest second the type holds",
     [](long long) { return at(std::numeric_limits<seconds_t>::max(), 999999999); },
     [](long long) { return 0xFFFFFFFELL; }},
    {"the epoch", [](long long) { return at(0, 0); }, [](long long) { return 0LL; }},
    {"before the epoch", [](long long) { return at(-1000, 0); }, [](long long) { return 0LL; }},
};

}  // namespace

TEST_CASE("a deadline becomes the milliseconds from now, rounded to the nearest, never INFINITE") {
    for (const deadline_case &c : deadline_cases) {
        INFO(c.what);
        // The wall clock moves: measure until it reads the same millisecond
        // before and after the call, so that the routine saw that moment.
        bool measured = false;
        for (int attempt = 0; attempt < 1000 && !measured; ++attempt) {
            long long now = zt_now_ms();
            timespec deadline = c.deadline(now);
            DWORD result = zelk_deadline_to_ms(&deadline);
            if (zt_now_ms() != now) continue;
            measured = true;
            CHECK(static_cast<long long>(result) == c.expected(now));
        }
        CHECK(measured);
    }
}
