// The console's signals, directed at the process: which thread takes them,
// when they stay pending for the process, and when they are passed on to
// Windows' default. In this process the console events are handed to the
// library's handler directly (zelk_testing_console_event); a child process
// (signals_console_child.exe) gets real ones from GenerateConsoleCtrlEvent
// on a console this test makes.
#include <catch2/catch.hpp>

#include <errno.h>
#include <string.h>

#include <string>

#include "signals_test.h"

namespace {

constexpr DWORD child_patience_ms = 20000;

struct console_waiter {
    sigset_t wanted;
    volatile LONG ready;
    int result;
    siginfo_t info;
};

void *wait_for_console(void *arg) {
    console_waiter *w = static_cast<console_waiter *>(arg);
    InterlockedExchange(&w->ready, 1);
    struct timespec timeout = zt_timeout_ms(1500);
    w->result = sigtimedwait(&w->wanted, &w->info, &timeout);
    return nullptr;
}

struct idler {
    volatile LONG running;
    volatile LONG stop;
};

void *idle_until_stopped(void *arg) {
    idler *idle = static_cast<idler *>(arg);
    InterlockedExchange(&idle->running, 1);
    while (!InterlockedExchangeAdd(&idle->stop, 0)) Sleep(1);
    return nullptr;
}

struct child_run {
    bool started = false;
    bool sent = false;  // false: Windows refused to send the event
    DWORD send_error = 0;
    bool ended = false;  // false: hung, ended by the test
    DWORD status = 0;
};

// Runs the child with one scenario in a process group of its own on this
// process's console, and sends it the console event once it is ready.
child_run run_child(const char *scenario, DWORD event) {
    child_run run;
    std::string path = zt_program_beside("signals_console_child.exe");
    if (path.empty()) return run;

    char ready_name[64];
    snprintf(ready_name, sizeof ready_name, "zelk-console-child-%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ready_name);
    if (!ready) return run;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    std::string command = std::string("\"") + path + "\" " + scenario + " " + ready_name;
    run.started = zt_create_process(path.c_str(), &command[0], FALSE, CREATE_NEW_PROCESS_GROUP, &startup,
                                    &process) != 0;
    if (!run.started) {
        CloseHandle(ready);
        return run;
    }
    CloseHandle(process.hThread);
    HANDLE either[2] = {ready, process.hProcess};
    if (WaitForMultipleObjects(2, either, FALSE, child_patience_ms) == WAIT_OBJECT_0)
        run.sent = GenerateConsoleCtrlEvent(event, process.dwProcessId) != 0;
    if (!run.sent) run.send_error = GetLastError();
    run.ended = run.sent && WaitForSingleObject(process.hProcess, child_patience_ms) == WAIT_OBJECT_0;
    if (!run.ended) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, child_patience_ms);
    }
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hProcess);
    CloseHandle(ready);
    return run;
}

}  // namespace

TEST_CASE("each console event is its signal, pending for the process when every thread blocks it") {
    struct mapping {
        DWORD event;
        int sig;
    } mappings[] = {
        {CTRL_C_EVENT, SIGINT},
        {CTRL_BREAK_EVENT, SIGBREAK},
        {CTRL_CLOSE_EVENT, SIGTERM},
        {CTRL_LOGOFF_EVENT, SIGTERM},
        {CTRL_SHUTDOWN_EVENT, SIGTERM},
    };
    sigset_t console = zt_set_of({SIGINT, SIGBREAK, SIGTERM});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &console, nullptr) == 0);
    for (const mapping &m : mappings) {
        INFO("event " << m.event);
        CHECK(zelk_testing_console_event(m.event) == 1);
        CHECK(zt_own_pending() == zt_set_of({m.sig}));
        siginfo_t info;
        CHECK(sigwaitinfo(&console, &info) == m.sig);
        CHECK(info.si_code == SI_KERNEL);
        CHECK(info.si_pid == 0);
    }
    // Events that carry no signal are never taken.
    CHECK(zelk_testing_console_event(7) == 0);
}

TEST_CASE("a console signal that some thread does not block is passed on to Windows") {
    // This thread counts and blocks nothing.
    sigset_t none = zt_set_of({});
    REQUIRE(pthread_sigmask(SIG_SETMASK, &none, nullptr) == 0);
    CHECK(zelk_testing_console_event(CTRL_C_EVENT) == 0);
    CHECK(zt_own_pending() == zt_set_of({}));

    // Blocked here but not in a thread this one started before blocking it.
    idler idle = {};
    pthread_t unblocked;
    REQUIRE(pthread_create(&unblocked, nullptr, idle_until_stopped, &idle) == 0);
    REQUIRE(zt_wait_for_flag(&idle.running));
    sigset_t interrupt = zt_set_of({SIGINT});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) == 0);
    CHECK(zelk_testing_console_event(CTRL_C_EVENT) == 0);
    InterlockedExchange(&idle.stop, 1);
    REQUIRE(zt_join(unblocked));
    // With that thread gone, every thread blocks it.
    CHECK(zelk_testing_console_event(CTRL_C_EVENT) == 1);
    CHECK(zt_own_pending() == interrupt);
}

TEST_CASE("a console signal goes to one thread waiting for it, even when no thread blocks it") {
    console_waiter first = {}, second = {};
    first.wanted = second.wanted = zt_set_of({SIGBREAK});
    pthread_t first_thread, second_thread;
    REQUIRE(pthread_create(&first_thread, nullptr, wait_for_console, &first) == 0);
    REQUIRE(pthread_create(&second_thread, nullptr, wait_for_console, &second) == 0);
    REQUIRE(zt_wait_for_flag(&first.ready));
    REQUIRE(zt_wait_for_flag(&second.ready));
    Sleep(50);  // both are asleep in their waits by now
    int taken = zelk_testing_console_event(CTRL_BREAK_EVENT);
    REQUIRE(zt_join(first_thread));
    REQUIRE(zt_join(second_thread));
    CHECK(taken == 1);
    int got = (first.result == SIGBREAK) + (second.result == SIGBREAK);
    CHECK(got == 1);
    CHECK((first.result == -1 || second.result == -1));
    CHECK(zt_own_pending() == zt_set_of({}));
}

TEST_CASE("Ctrl+C and Ctrl+Break from the console reach the one thread that waits for them") {
    // The test makes a console of its own and sends the event to the child's
    // process group only.
    FreeConsole();
    if (!AllocConsole()) {
        WARN("no console could be made here (error " << GetLastError() << ")");
        return;
    }
    // A program that makes no signal call keeps Windows' default: it ends,
    // with STATUS_CONTROL_C_EXIT on Windows and 0 under wine.
    struct scenario {
        const char *name;
        DWORD event;
        DWORD status;
        DWORD or_status;
    } scenarios[] = {
        {"waits", CTRL_C_EVENT, SIGINT, SIGINT},
        {"waits", CTRL_BREAK_EVENT, SIGBREAK, SIGBREAK},
        {"untouched", CTRL_C_EVENT, STATUS_CONTROL_C_EXIT, 0},
    };
    for (const scenario &s : scenarios) {
        INFO(s.name << ", event " << s.event);
        child_run run = run_child(s.name, s.event);
        REQUIRE(run.started);
        if (!run.sent) {
            // Wine 8 sends Ctrl+C only; the Ctrl+Break path is the one the
            // in-process cases above hand to the library's handler.
            WARN("the console refused to send event " << s.event << " (error " << run.send_error << ")");
            continue;
        }
        CHECK(run.ended);
        CHECK((run.status == s.status || run.status == s.or_status));
    }
}
