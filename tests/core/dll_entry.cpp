// The DLL entry point, watched from a program that does not link the library:
// it loads zelk-testing.dll with LoadLibraryA and reaches every routine through
// GetProcAddress, so attach runs at the load and detach at the unload.
#include <catch2/catch.hpp>

#include <windows.h>
#include <process.h>

#include <pthread.h>
#define ZELK_TESTING_IMPORT
#include "core/testing.h"

namespace {

constexpr DWORD patience_ms = 10000;
const char *const library_name = "zelk-testing.dll";

// What attach finds in KERNEL32 (as in zelk_test.h, which this program does
// not include): the kernel compare-exchange and one reference on 32-bit; no
// such export, so neither, on 64-bit.
#ifdef _WIN64
constexpr long ZT_KERNEL_CAS_FEATURE = 0;
constexpr long ZT_KERNEL_CAS_MODULES = 0;
#else
constexpr long ZT_KERNEL_CAS_FEATURE = ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE;
constexpr long ZT_KERNEL_CAS_MODULES = 1;
#endif

// The routines this program uses, looked up in the loaded DLL.
struct library {
    HMODULE module = nullptr;
    decltype(&zelk_testing_global) global = nullptr;
    decltype(&zelk_testing_count) count = nullptr;
    decltype(&zelk_testing_live) live = nullptr;
    decltype(&pthread_self) self = nullptr;
    decltype(&pthread_equal) equal = nullptr;

    template <typename Fn>
    void find(Fn &routine, const char *name) {
        routine = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }
    bool load() {
        module = LoadLibraryA(library_name);
        if (!module) return false;
        find(global, "zelk_testing_global");
        find(count, "zelk_testing_count");
        find(live, "zelk_testing_live");
        find(self, "pthread_self");
        find(equal, "pthread_equal");
        return global && count && live && self && equal;
    }
};

library *loaded;

unsigned __stdcall take_record(void *) {
    loaded->self();
    return 0;
}
unsigned __stdcall do_nothing(void *) { return 0; }

bool run_thread(unsigned(__stdcall *routine)(void *)) {
    HANDLE thread = (HANDLE)_beginthreadex(nullptr, 0, routine, nullptr, 0, nullptr);
    if (!thread) return false;
    bool ended = WaitForSingleObject(thread, patience_ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// The lowest thread-local storage index that is free now.
DWORD lowest_free_slot() {
    DWORD slot = TlsAlloc();
    TlsFree(slot);
    return slot;
}

}  // namespace

TEST_CASE("loading the DLL attaches it, its threads detach through DllMain, and unloading detaches it") {
    REQUIRE(GetModuleHandleA(library_name) == nullptr);
    DWORD first_free_slot = lowest_free_slot();

    library lib;
    loaded = &lib;
    REQUIRE(lib.load());
    CHECK(lib.global("attached") == 1);
    CHECK(lib.global("features") == ZT_KERNEL_CAS_FEATURE);
    CHECK(lib.count(ZELK_OP_TlsAlloc) == 2);  // the two library keys
    CHECK(lib.count(ZELK_OP_InitializeCriticalSection) == 6);
    CHECK(lib.live(ZELK_LIVE_MODULES) == ZT_KERNEL_CAS_MODULES);
    CHECK(lowest_free_slot() != first_free_slot);

    // A second load only counts a reference: no second attach.
    HMODULE again = LoadLibraryA(library_name);
    CHECK(again == lib.module);
    CHECK(lib.count(ZELK_OP_TlsAlloc) == 2);
    CHECK(lib.count(ZELK_OP_InitializeCriticalSection) == 6);

    // DLL_THREAD_ATTACH makes no record; thread detach releases the implicit
    // record of a thread that took one, and finds nothing to do for one that
    // did not.
    pthread_t main_self = lib.self();
    REQUIRE(main_self.record != nullptr);
    CHECK(lib.equal(main_self, lib.self()) == 1);
    long records_made = lib.count(ZELK_OP_calloc);
    REQUIRE(run_thread(&do_nothing));
    CHECK(lib.global("pool_length") == 0);
    CHECK(lib.count(ZELK_OP_calloc) == records_made);
    REQUIRE(run_thread(&take_record));
    CHECK(lib.global("pool_length") == 1);

    CHECK(FreeLibrary(again));
    CHECK(GetModuleHandleA(library_name) == lib.module);
    CHECK(lib.global("attached") == 1);

    // The unload runs thread detach and process detach: both library slots
    // are given back.
    CHECK(FreeLibrary(lib.module));
    CHECK(GetModuleHandleA(library_name) == nullptr);
    CHECK(lowest_free_slot() == first_free_slot);

    // A fresh load builds the state afresh.
    library fresh;
    loaded = &fresh;
    REQUIRE(fresh.load());
    CHECK(fresh.global("attached") == 1);
    CHECK(fresh.global("pool_length") == 0);
    CHECK(fresh.count(ZELK_OP_TlsAlloc) == 2);
    REQUIRE(run_thread(&take_record));
    CHECK(fresh.global("pool_length") == 1);
    CHECK(FreeLibrary(fresh.module));
    CHECK(GetModuleHandleA(library_name) == nullptr);
    CHECK(lowest_free_slot() == first_free_slot);
}
