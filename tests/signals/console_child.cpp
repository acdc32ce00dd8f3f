// The child process of the console-signal tests: a plain program (its own
// main, no test framework) that plays one scenario named on its command line,
// sets the event named after it once it is ready for the console event, and
// reports through its exit status:
//   waits      blocks SIGINT and SIGBREAK in every thread (a worker inherits
//              the mask, another thread only runs) and takes one of them with
//              sigwait in the worker: the signal's number, 100 + the number
//              when the signal also reached another thread, 90 when none came
//   untouched  makes no signal call: Windows' default handling ends it
// A child that gets nothing ends itself after its bound.
#include <windows.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr DWORD child_bound_ms = 15000;

volatile LONG stop_idling;
volatile LONG idler_saw;

void *take_one(void *arg) {
    sigset_t *wanted = static_cast<sigset_t *>(arg);
    struct timespec bound = {static_cast<time_t>(child_bound_ms / 1000), 0};
    int sig = sigtimedwait(wanted, nullptr, &bound);
    return reinterpret_cast<void *>(static_cast<intptr_t>(sig < 0 ? 0 : sig));
}

// Blocks what the process blocks and never waits: a console signal must not
// end up pending for it.
void *idle(void *) {
    while (!InterlockedExchangeAdd(&stop_idling, 0)) Sleep(5);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    InterlockedExchange(&idler_saw, static_cast<LONG>(pending));
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 80;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!ready) return 81;
    // A process started in a new process group has Ctrl+C turned off; the
    // scenarios want it as a console program normally gets it.
    SetConsoleCtrlHandler(nullptr, FALSE);

    if (strcmp(argv[1], "untouched") == 0) {
        SetEvent(ready);
        Sleep(child_bound_ms);
        return 90;
    }
    if (strcmp(argv[1], "waits") != 0) return 82;

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGBREAK);
    if (pthread_sigmask(SIG_BLOCK, &wanted, nullptr) != 0) return 83;
    pthread_t taker, idler;
    if (pthread_create(&idler, nullptr, idle, nullptr) != 0) return 84;
    if (pthread_create(&taker, nullptr, take_one, &wanted) != 0) return 84;
    Sleep(100);  // the taker is (most likely) asleep in its wait by now
    SetEvent(ready);
    void *taken = nullptr;
    pthread_join(taker, &taken);
    InterlockedExchange(&stop_idling, 1);
    pthread_join(idler, nullptr);
    sigset_t left;
    sigemptyset(&left);
    sigpending(&left);
    int sig = static_cast<int>(reinterpret_cast<intptr_t>(taken));
    if (sig == 0) return 90;
    if (idler_saw != 0 || left != 0) return 100 + sig;
    return sig;
}
