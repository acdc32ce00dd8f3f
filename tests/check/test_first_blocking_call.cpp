// A process's first blocking lock: in the checked build it also starts the
// checker's watchdog and waits until that thread runs; seen from the caller
// it is the call it always was. The case runs in a process of its own, so its
// lock is the process's first. Holds in every build.
#include <catch2/catch.hpp>

#include "zelk_test.h"

#include <tlhelp32.h>

namespace {

constexpr DWORD kMarker = 0x2468ACE;

// Threads of this process, from a snapshot of the system's.
int threads_of_process() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD own = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == own) ++count;
    CloseHandle(snapshot);
    return count;
}

}  // namespace

TEST_CASE("a process's first blocking mutex lock keeps the thread's last error and succeeds") {
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    int threads_before = threads_of_process();
    SetLastError(kMarker);
    int locked = pthread_mutex_lock(&mutex);
    DWORD error = GetLastError();
    int threads_after = threads_of_process();
    CHECK(locked == 0);
    CHECK(error == kMarker);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    // At most the checker's watchdog is new.
    CHECK(threads_after - threads_before >= 0);
    CHECK(threads_after - threads_before <= 1);
}
