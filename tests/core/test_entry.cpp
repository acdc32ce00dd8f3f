// Process-level life cycle in a program that links the testing DLL: DllMain has
// attached the library before main. The attach and detach entry points are
// called again here, by hand, under fault plans; every test leaves the library
// attached.
#include <catch2/catch.hpp>

#include "core_test.h"

namespace {

long global(const char *name) { return zelk_testing_global(name); }

int set_bits(DWORD_PTR mask) {
    int bits = 0;
    for (DWORD word = static_cast<DWORD>(mask); word; word &= word - 1) ++bits;
    return bits;
}

long expected_multiprocessor() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return -1;
    return set_bits(system_mask) > 1 ? 1 : 0;
}

// Detaches the library and checks that it is; the test then attaches again.
void detach_library() {
    REQUIRE(pthread_zelk_process_detach_np() == TRUE);
    REQUIRE(global("attached") == 0);
}

struct counted_lock_run {
    int trylock_result;
    int unlock_result;
    volatile LONG done;
    pthread_mutex_t *mutex;
};

unsigned __stdcall try_the_lock(void *argument) {
    counted_lock_run *run = static_cast<counted_lock_run *>(argument);
    run->trylock_result = pthread_mutex_trylock(run->mutex);
    run->unlock_result = run->trylock_result == 0 ? pthread_mutex_unlock(run->mutex) : -1;
    return 0;
}

unsigned __stdcall take_a_record(void *) {
    pthread_self();
    return 0;
}

}  // namespace

TEST_CASE("DllMain attached the library with the kernel compare-exchange where KERNEL32 exports one") {
    CHECK(global("attached") == 1);
    CHECK(global("features") == ZT_KERNEL_CAS_FEATURE);
    CHECK(global("multiprocessor") == expected_multiprocessor());
    // One reference on KERNEL32 is held while its compare-exchange is in use.
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == ZT_KERNEL_CAS_MODULES);
}

TEST_CASE("the feature test asks for every bit of its mask") {
    // Under this emulator there is no QUSEREX.DLL: at most bit 1 is set.
    const int kernel_cas = ZT_KERNEL_CAS_FEATURE ? 1 : 0;
    struct { int mask, result; } cases[] = {
        {0, 1}, {ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE, kernel_cas}, {ZELK_FEATURE_QUEUE_USER_APC_EX, 0},
        {ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE | ZELK_FEATURE_QUEUE_USER_APC_EX, 0}, {4, 0}, {-1, 0}};
    for (auto &c : cases) {
        INFO("mask " << c.mask);
        CHECK(pthread_zelk_test_features_np(c.mask) == c.result);
    }
}

TEST_CASE("setconcurrency keeps a non-negative level and refuses a negative one") {
    CHECK(pthread_getconcurrency() == 0);
    CHECK(pthread_setconcurrency(4) == 0);
    CHECK(pthread_getconcurrency() == 4);
    CHECK(pthread_setconcurrency(-1) == EINVAL);
    CHECK(pthread_getconcurrency() == 4);
    CHECK(pthread_setconcurrency(0) == 0);
    CHECK(pthread_getconcurrency() == 0);
    CHECK(pthread_zelk_thread_attach_np() == TRUE);
}

TEST_CASE("the processor count comes from the process affinity mask, or is 1 when it cannot be read") {
    DWORD_PTR process_mask = 0, system_mask = 0;
    REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    CHECK(pthread_num_processors_np() == set_bits(process_mask));

    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_GetProcessAffinityMask, 1, 1);
    CHECK(pthread_num_processors_np() == 1);
    CHECK(zelk_testing_failed() == 1);
    zelk_testing_reset();
}

TEST_CASE("a second process attach while attached keeps keys, locks and records and balances its module references") {
    pthread_t main_self = pthread_self();
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    int value = 7;
    REQUIRE(pthread_setspecific(key, &value) == 0);
    long modules_before = zelk_testing_live(ZELK_LIVE_MODULES);
    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);

    zt_call_window window;
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(window.count(ZELK_OP_TlsAlloc) == 0);
    CHECK(window.count(ZELK_OP_calloc) == 0);
    CHECK(window.count(ZELK_OP_InitializeCriticalSection) == 0);
    CHECK(global("attached") == 1);
    CHECK(global("features") == ZT_KERNEL_CAS_FEATURE);
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    CHECK(pthread_equal(pthread_self(), main_self) == 1);
    CHECK(pthread_getspecific(key) == &value);
    CHECK(pthread_key_delete(key) == 0);
}

TEST_CASE("the detach entry points while not attached return TRUE and do nothing") {
    detach_library();
    zt_call_window window;
    CHECK(pthread_zelk_process_detach_np() == TRUE);
    CHECK(pthread_zelk_thread_detach_np() == TRUE);
    CHECK(window.kernel() == 0);
    CHECK(window.count(ZELK_OP_free) == 0);
    CHECK(global("attached") == 0);
    REQUIRE(pthread_zelk_process_attach_np() == TRUE);
    CHECK(global("attached") == 1);
}

TEST_CASE("process detach releases the calling thread's detached record, frees the pool and gives back every reference") {
    // A record of the main thread, then a pooled one.
    pthread_t main_self = pthread_self();
    REQUIRE(main_self.record != nullptr);
    REQUIRE(zt_run_foreign(&take_a_record, nullptr));
    REQUIRE(zt_pool_length() >= 1);

    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
    // The foreign thread's record keeps its cancel event and cancel lock (whose
    // event there is only when locks sleep on kernel objects).
    REQUIRE(zt_pool_handles() >= (zelk_testing_global("address_waits") == 1 ? 1 : 2));
    zt_call_window window;
    detach_library();
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == 0);
    // Every handle is closed: the pooled records' events with them, the main
    // record's thread handle and cancel event with it.
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == 0);
    CHECK(window.count(ZELK_OP_TlsFree) == 2);  // both library keys
    CHECK(window.count(ZELK_OP_DeleteCriticalSection) == 6);
    // Every pooled record (the main thread's one included) and both key
    // records went back to the heap; the main record's mutexes were never made.
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) < memory_before);

    REQUIRE(pthread_zelk_process_attach_np() == TRUE);
    CHECK(zt_pool_length() == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == ZT_KERNEL_CAS_MODULES);
    // The main thread gets a new record from the heap.
    window = zt_call_window();
    pthread_t again = pthread_self();
    CHECK(again.record != nullptr);
    CHECK(window.count(ZELK_OP_calloc) == 1);
}

TEST_CASE("attach fails and leaves the library detached when a library key cannot be made, and a later attach works") {
    struct { int op; long nth; } cases[] = {
        {ZELK_OP_calloc, 1},    // the self key's record
        {ZELK_OP_TlsAlloc, 1},  // the self key's slot
        {ZELK_OP_calloc, 2},    // the cleanup stack key's record
        {ZELK_OP_TlsAlloc, 2},  // the cleanup stack key's slot
    };
    for (auto &c : cases) {
        INFO("failing call " << c.nth << " of " << zelk_testing_op_name(c.op));
        detach_library();
        long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
        long modules_before = zelk_testing_live(ZELK_LIVE_MODULES);

        zelk_testing_reset();
        zelk_testing_fail(c.op, c.nth, 1);
        CHECK(pthread_zelk_process_attach_np() == FALSE);
        CHECK(zelk_testing_failed() == 1);
        CHECK(global("attached") == 0);
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
        // Each slot that was had is given back; the locks were made and deleted.
        long slots_had = zelk_testing_count(ZELK_OP_TlsAlloc) - (c.op == ZELK_OP_TlsAlloc ? 1 : 0);
        CHECK(zelk_testing_count(ZELK_OP_TlsFree) == slots_had);
        CHECK(zelk_testing_count(ZELK_OP_InitializeCriticalSection) == 6);
        CHECK(zelk_testing_count(ZELK_OP_DeleteCriticalSection) == 6);
        // The machine was probed all the same.
        CHECK(global("features") == ZT_KERNEL_CAS_FEATURE);
        CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before + ZT_KERNEL_CAS_MODULES);
        zelk_testing_reset();
        // Detach gives back what the failed attach kept, as the unload of a
        // DLL whose load failed does.
        CHECK(pthread_zelk_process_detach_np() == TRUE);
        CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before);

        CHECK(pthread_zelk_process_attach_np() == TRUE);
        CHECK(global("attached") == 1);
        CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before + ZT_KERNEL_CAS_MODULES);
        pthread_key_t key;
        REQUIRE(pthread_key_create(&key, nullptr) == 0);
        CHECK(pthread_key_delete(key) == 0);
    }
}

TEST_CASE("attach counts one processor when the affinity mask cannot be read") {
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_GetProcessAffinityMask, 1, 1);
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(zelk_testing_failed() == 1);
    CHECK(global("multiprocessor") == 0);
    zelk_testing_reset();

    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(global("multiprocessor") == expected_multiprocessor());
}

TEST_CASE("without the kernel compare-exchange attach uses the built-in one, which locks like the kernel's") {
    long modules_before = zelk_testing_live(ZELK_LIVE_MODULES);
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_GetProcAddress, 1, 1);
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(zelk_testing_failed() == 1);
    zelk_testing_reset();
    CHECK(global("features") == 0);
    CHECK(pthread_zelk_test_features_np(ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE) == 0);
    // KERNEL32 is not kept when its routine is not used.
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before - ZT_KERNEL_CAS_MODULES);

    // A recursive mutex takes its word with the compare-exchange in use.
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, &attr) == 0);
    zt_call_window window;
    CHECK(pthread_mutex_lock(&mutex) == 0);
    CHECK(pthread_mutex_lock(&mutex) == 0);
    CHECK(window.count(ZELK_OP_CompareExchange) >= 1);
    counted_lock_run run{};
    run.mutex = &mutex;
    REQUIRE(zt_run_foreign(&try_the_lock, &run));
    CHECK(run.trylock_result == EBUSY);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    REQUIRE(zt_run_foreign(&try_the_lock, &run));
    CHECK(run.trylock_result == 0);
    CHECK(run.unlock_result == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);

    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(global("features") == ZT_KERNEL_CAS_FEATURE);
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before);
}

TEST_CASE("a failed KERNEL32 load also falls back to the built-in compare-exchange") {
    long modules_before = zelk_testing_live(ZELK_LIVE_MODULES);
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_LoadLibraryA, 1, 1);
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    zelk_testing_reset();
    CHECK(global("features") == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before - ZT_KERNEL_CAS_MODULES);
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(global("features") == ZT_KERNEL_CAS_FEATURE);
    CHECK(zelk_testing_live(ZELK_LIVE_MODULES) == modules_before);
}
