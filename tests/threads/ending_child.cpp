// Child program of the thread-end and process-end tests. It plays the scenario
// named by its first argument and reports through its exit status and what it
// writes to its standard output (a pipe, so fully buffered: only a flush at
// exit makes it visible). A scenario that deadlocks hangs only this process;
// the parent test ends it after a bounded wait and counts that as a failure.
//
// Exit statuses: 0 success; 10 and up, a named failure of the scenario. Built
// against the DLL (threads_ending_child_dll) and the static library
// (threads_ending_child_static).
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pthread.h>
#include <threads.h>

namespace {

constexpr DWORD patience_ms = 10000;

HANDLE make_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

bool ended_in_time(pthread_t thread) {
    HANDLE handle = static_cast<HANDLE>(pthread_getw32threadhandle_np(thread));
    return handle && WaitForSingleObject(handle, patience_ms) == WAIT_OBJECT_0;
}

void *return_five(void *) { return reinterpret_cast<void *>(5); }

// ------------------------------------------------- key destructors at thread end

pthread_key_t key;
HANDLE in_destructor, let_go;
pthread_t later;
volatile LONG destructor_result = -1;

// Starts a thread and joins it, from a key destructor.
void create_and_join(void *) {
    pthread_t inner;
    void *value = nullptr;
    if (pthread_create(&inner, nullptr, return_five, nullptr) == 0 &&
        pthread_join(inner, &value) == 0)
        InterlockedExchange(&destructor_result, static_cast<LONG>(reinterpret_cast<intptr_t>(value)));
}

void *wait_then_return_six(void *) {
    (void)WaitForSingleObject(let_go, patience_ms);
    return reinterpret_cast<void *>(6);
}

// Joins a thread that ends only after this destructor has started.
void join_later_thread(void *) {
    SetEvent(in_destructor);
    void *value = nullptr;
    if (pthread_join(later, &value) == 0)
        InterlockedExchange(&destructor_result, static_cast<LONG>(reinterpret_cast<intptr_t>(value)));
}

// Holds the thread's end until let_go, while another thread starts and ends.
void hold_the_end(void *) {
    SetEvent(in_destructor);
    (void)WaitForSingleObject(let_go, patience_ms);
    InterlockedExchange(&destructor_result, 0);
}

void *store_and_return(void *) {
    (void)pthread_setspecific(key, reinterpret_cast<void *>(1));
    return nullptr;
}

int destructor_scenario(const char *name) {
    in_destructor = make_event();
    let_go = make_event();
    void (*destructor)(void *) = nullptr;
    if (!strcmp(name, "destructor-creates-and-joins")) destructor = create_and_join;
    if (!strcmp(name, "destructor-joins-a-later-thread")) destructor = join_later_thread;
    if (!strcmp(name, "threads-start-while-a-destructor-runs")) destructor = hold_the_end;
    if (!destructor) return 2;
    if (pthread_key_create(&key, destructor) != 0) return 10;
    if (destructor == join_later_thread &&
        pthread_create(&later, nullptr, wait_then_return_six, nullptr) != 0)
        return 11;

    pthread_t ending;
    if (pthread_create(&ending, nullptr, store_and_return, nullptr) != 0) return 12;
    if (destructor != create_and_join) {
        if (WaitForSingleObject(in_destructor, patience_ms) != WAIT_OBJECT_0) return 13;
        if (destructor == hold_the_end) {
            // Another thread starts and ends while the destructor runs.
            pthread_t other;
            if (pthread_create(&other, nullptr, return_five, nullptr) != 0) return 14;
            bool other_ended = ended_in_time(other);
            SetEvent(let_go);
            if (!other_ended) return 15;
            if (pthread_join(other, nullptr) != 0) return 16;
        } else {
            SetEvent(let_go);
        }
    }
    if (!ended_in_time(ending)) return 17;
    if (pthread_join(ending, nullptr) != 0) return 18;
    LONG expected = destructor == create_and_join ? 5 : destructor == join_later_thread ? 6 : 0;
    return destructor_result == expected ? 0 : 19;
}

// --------------------------------------------------------- the end of main

void note_atexit() { fputs("atexit handler\n", stdout); }

void *library_thread_exits(void *) {
    Sleep(50);
    fputs("library thread ends\n", stdout);
    pthread_exit(reinterpret_cast<void *>(3));
    return nullptr;
}

unsigned __stdcall foreign_thread_returns(void *) {
    Sleep(150);
    fputs("foreign thread ends\n", stdout);
    return 4;
}

void note_main_handler(void *) { fputs("main handler\n", stdout); }

pthread_t main_thread;

void *cancel_main(void *) {
    (void)pthread_cancel(main_thread);
    Sleep(100);
    fputs("canceller ends\n", stdout);
    return reinterpret_cast<void *>(3);
}

// main calls pthread_exit, or is cancelled, while other threads still run.
int main_ends(bool cancelled) {
    atexit(note_atexit);
    fputs("buffered before the end of main\n", stdout);
    pthread_t thread;
    if (cancelled) {
        main_thread = pthread_self();
        if (pthread_create(&thread, nullptr, cancel_main, nullptr) != 0) return 10;
    } else if (pthread_create(&thread, nullptr, library_thread_exits, nullptr) != 0) {
        return 10;
    }
    (void)pthread_detach(thread);
    HANDLE foreign = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, foreign_thread_returns, nullptr, 0, nullptr));
    if (!foreign) return 11;
    CloseHandle(foreign);
    if (cancelled) {
        HANDLE never = make_event();
        pthread_cleanup_push(note_main_handler, nullptr);
        (void)pthreadCancelableTimedWait(never, patience_ms);
        pthread_cleanup_pop(0);
        return 12;  // the cancel was not acted on
    }
    pthread_exit(reinterpret_cast<void *>(5));
    return 13;
}

// main leaves by C11's thrd_exit while a C11 thread and a foreign one still run.
int c11_thread_returns(void *) {
    struct timespec nap = {0, 50000000};
    (void)thrd_sleep(&nap, nullptr);
    fputs("c11 thread ends\n", stdout);
    return 3;
}

int main_thrd_exits() {
    atexit(note_atexit);
    fputs("buffered before the end of main\n", stdout);
    thrd_t thread;
    if (thrd_create(&thread, c11_thread_returns, nullptr) != thrd_success) return 10;
    (void)thrd_detach(thread);
    HANDLE foreign = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, foreign_thread_returns, nullptr, 0, nullptr));
    if (!foreign) return 11;
    CloseHandle(foreign);
    thrd_exit(5);
}

// main returns while other threads are inside library calls.
pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t locking_key;
volatile LONG holding;

void lock_held_mutex(void *) {
    (void)pthread_mutex_lock(&held);
    (void)pthread_mutex_unlock(&held);
}

void *hold_mutex(void *) {
    (void)pthread_mutex_lock(&held);
    InterlockedExchange(&holding, 1);
    Sleep(INFINITE);
    return nullptr;
}

pthread_key_t busy_key;
void drop_value(void *) {}

void *call_library_without_end(void *arg) {
    pthread_t other = *static_cast<pthread_t *>(arg);
    pthread_mutex_t local = PTHREAD_MUTEX_INITIALIZER;
    struct sched_param param;
    int policy;
    for (;;) {
        (void)pthread_kill(other, 0);
        (void)pthread_setspecific(busy_key, arg);
        (void)pthread_mutex_lock(&local);
        (void)pthread_mutex_unlock(&local);
        (void)pthread_getschedparam(other, &policy, &param);
    }
    return nullptr;
}

int main_returns_while_busy(bool destructor_lock) {
    if (destructor_lock) {
        if (pthread_key_create(&locking_key, lock_held_mutex) != 0) return 10;
        (void)pthread_setspecific(locking_key, &held);
        pthread_t holder;
        if (pthread_create(&holder, nullptr, hold_mutex, nullptr) != 0) return 11;
        while (!holding) Sleep(1);
        return 7;
    }
    if (pthread_key_create(&busy_key, drop_value) != 0) return 10;
    (void)pthread_setspecific(busy_key, &busy_key);
    static pthread_t threads[4];
    for (int i = 0; i < 4; ++i)
        if (pthread_create(&threads[i], nullptr, call_library_without_end, &threads[(i + 1) % 4]) != 0)
            return 11;
    Sleep(30);
    return 7;
}

// ------------------------------------- an exception nobody catches (x64)

// A thread on a stack of the caller's throws a C++ exception that nothing
// catches: as on any thread, the process's unhandled-exception filter lets it
// reach std::terminate, which aborts the process (status 3).
struct never_caught {};

__attribute__((noinline)) void throw_never_caught() { throw never_caught{}; }

void *throw_uncaught(void *) {
    throw_never_caught();
    return nullptr;
}

constexpr size_t own_stack_size = 256 * 1024;
alignas(64) char static_stack[own_stack_size];

int uncaught_on_own_stack(bool static_memory) {
    char *memory = static_memory
                       ? static_stack
                       : static_cast<char *>(VirtualAlloc(nullptr, own_stack_size,
                                                          MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!memory) return 10;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, memory, own_stack_size) != 0)
        return 11;
    pthread_t thread;
    if (pthread_create(&thread, &attr, throw_uncaught, nullptr) != 0) return 12;
    (void)ended_in_time(thread);
    return 13;  // the process should have ended by now
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *name = argv[1];
    if (!strcmp(name, "main-exits")) return main_ends(false);
    if (!strcmp(name, "main-cancelled")) return main_ends(true);
    if (!strcmp(name, "main-thrd-exits")) return main_thrd_exits();
    if (!strcmp(name, "main-returns-while-threads-call-the-library")) return main_returns_while_busy(false);
    if (!strcmp(name, "main-returns-with-a-destructor-lock-held")) return main_returns_while_busy(true);
    if (!strcmp(name, "uncaught-throw-on-static-stack")) return uncaught_on_own_stack(true);
    if (!strcmp(name, "uncaught-throw-on-reserved-stack")) return uncaught_on_own_stack(false);
    return destructor_scenario(name);
}
