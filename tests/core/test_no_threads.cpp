// The library starts no threads of its own and writes no messages: across a
// workout of every subsystem (locks, condition and semaphore waits, once, keys
// with destructors, a delay, a barrier, a deferred and an asynchronous cancel,
// the clock-change handler), the only thread starts are the pthread_create
// calls, and nothing reaches the standard output or error streams.
#include <catch2/catch.hpp>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "zelk_test.h"

namespace {

struct shared_state {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    sem_t sem;
    pthread_barrier_t barrier;
    pthread_key_t key;
    pthread_once_t once;
    volatile LONG destructor_calls, once_calls, spinning;
};

shared_state state;

void count_destructor(void *) { InterlockedIncrement(&state.destructor_calls); }
void count_once() { InterlockedIncrement(&state.once_calls); }

void *work(void *) {
    pthread_once(&state.once, count_once);
    pthread_setspecific(state.key, &state);
    pthread_mutex_lock(&state.mutex);
    struct timespec soon = zt_deadline_in_ms(5);
    pthread_cond_timedwait(&state.cond, &state.mutex, &soon);
    pthread_mutex_unlock(&state.mutex);
    sem_post(&state.sem);
    sem_wait(&state.sem);
    struct timespec one_ms = {0, 1000000};
    pthread_delay_np(&one_ms);
    pthread_barrier_wait(&state.barrier);
    return nullptr;
}

void *spin_asynchronously(void *) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&state.spinning, 1);
    while (state.spinning != 2) {
    }
    return nullptr;
}

void *wait_for_deferred_cancel(void *) {
    struct timespec minute = {60, 0};
    pthread_delay_np(&minute);
    return nullptr;
}

// Points descriptors 1 and 2 and the Windows standard handles at a scratch
// file for its lifetime, so that any write by the library lands there.
struct captured_output {
    char path[MAX_PATH];
    int file = -1, saved_out = -1, saved_err = -1;
    HANDLE saved_out_handle, saved_err_handle;

    bool start() {
        char folder[MAX_PATH];
        if (!GetTempPathA(sizeof folder, folder) || !GetTempFileNameA(folder, "zlk", 0, path)) return false;
        file = _open(path, _O_WRONLY | _O_TRUNC | _O_BINARY);
        if (file < 0) return false;
        fflush(stdout);
        fflush(stderr);
        saved_out = _dup(1);
        saved_err = _dup(2);
        saved_out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
        saved_err_handle = GetStdHandle(STD_ERROR_HANDLE);
        _dup2(file, 1);
        _dup2(file, 2);
        HANDLE os_file = reinterpret_cast<HANDLE>(_get_osfhandle(file));
        SetStdHandle(STD_OUTPUT_HANDLE, os_file);
        SetStdHandle(STD_ERROR_HANDLE, os_file);
        return true;
    }
    // Restores the streams and returns the bytes written meanwhile.
    long finish() {
        fflush(stdout);
        fflush(stderr);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_out_handle);
        SetStdHandle(STD_ERROR_HANDLE, saved_err_handle);
        _dup2(saved_out, 1);
        _dup2(saved_err, 2);
        _close(saved_out);
        _close(saved_err);
        long size = _lseek(file, 0, SEEK_END);
        _close(file);
        DeleteFileA(path);
        return size;
    }
};

}  // namespace

TEST_CASE("the library starts no thread besides those pthread_create is asked for and writes nothing") {
    memset(&state, 0, sizeof state);
    constexpr int WORKERS = 3;
    REQUIRE(pthread_mutex_init(&state.mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&state.cond, nullptr) == 0);
    REQUIRE(sem_init(&state.sem, 0, 0) == 0);
    REQUIRE(pthread_barrier_init(&state.barrier, nullptr, WORKERS) == 0);
    REQUIRE(pthread_key_create(&state.key, count_destructor) == 0);
    state.once = PTHREAD_ONCE_INIT;

    // Nothing asserts while the streams are captured: a failure report would
    // land in the scratch file. Outcomes are kept and checked afterwards.
    captured_output output;
    REQUIRE(output.start());
    zt_call_window calls;
    bool ok = true;
    int creates = 0, refused = 0;
    pthread_t workers[WORKERS];
    for (pthread_t &worker : workers) {
        ok &= pthread_create(&worker, nullptr, work, nullptr) == 0;
        creates++;
    }
    pthread_t spinner, sleeper;
    ok &= pthread_create(&spinner, nullptr, spin_asynchronously, nullptr) == 0;
    ok &= pthread_create(&sleeper, nullptr, wait_for_deferred_cancel, nullptr) == 0;
    creates += 2;
    if (ok) ok &= zt_wait_for_flag(&state.spinning);
    void *spinner_value = nullptr, *sleeper_value = nullptr;
    if (ok) {
        refused += pthread_cancel(spinner) != 0;
        refused += pthread_cancel(sleeper) != 0;
        refused += pthread_timechange_handler_np(nullptr) != nullptr;
        for (pthread_t &worker : workers) ok &= zt_join(worker);
        ok &= zt_join(spinner, &spinner_value);
        ok &= zt_join(sleeper, &sleeper_value);
    }
    long thread_starts = calls.count(ZELK_OP_beginthreadex);
    long written = output.finish();
    REQUIRE(ok);
    CHECK(refused == 0);

    CHECK(thread_starts == creates);
    CHECK(written == 0);
    CHECK(spinner_value == PTHREAD_CANCELED);
    CHECK(sleeper_value == PTHREAD_CANCELED);
    CHECK(state.once_calls == 1);
    CHECK(state.destructor_calls == WORKERS);
    CHECK(pthread_key_delete(state.key) == 0);
    CHECK(pthread_barrier_destroy(&state.barrier) == 0);
    CHECK(sem_destroy(&state.sem) == 0);
    CHECK(pthread_cond_destroy(&state.cond) == 0);
    CHECK(pthread_mutex_destroy(&state.mutex) == 0);
}
