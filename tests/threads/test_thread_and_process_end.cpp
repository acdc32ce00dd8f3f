// The end of threads and of the process, watched from outside: each scenario
// runs in a child process (threads_ending_child.exe), since the faults these
// tests guard against are deadlocks that would hang the test program itself.
// The child is built against the DLL and against the static library; the end
// of the process is checked with both.
// A child that does not end within its bound is ended and fails the test.
#include <catch2/catch.hpp>

#include <string>

#include "zelk_test.h"

namespace {

constexpr DWORD child_patience_ms = 20000;

struct child_run {
    bool ended = false;  // false: hung, ended by the test
    DWORD status = 0;
    std::string output;
};

// Runs the child with one scenario, its standard output read through a pipe.
child_run run_child(const char *scenario, const char *variant = "dll") {
    child_run run;
    std::string path = zt_program_beside((std::string("threads_ending_child_") + variant + ".exe").c_str());
    if (path.empty()) return run;

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return run;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process;
    std::string command = std::string("\"") + path + "\" " + scenario;
    BOOL started = zt_create_process(path.c_str(), &command[0], TRUE, 0, &startup, &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return run;
    }
    CloseHandle(process.hThread);
    run.ended = WaitForSingleObject(process.hProcess, child_patience_ms) == WAIT_OBJECT_0;
    if (!run.ended) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, child_patience_ms);
    }
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hProcess);
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
        run.output.append(buffer, got);
    CloseHandle(read_end);
    return run;
}

}  // namespace

TEST_CASE("a library thread's key destructors run outside the loader lock: they may start and join threads") {
    const char *scenario = GENERATE("destructor-creates-and-joins", "destructor-joins-a-later-thread",
                                    "threads-start-while-a-destructor-runs");
    INFO(scenario);
    child_run run = run_child(scenario);
    CHECK(run.ended);
    CHECK(run.status == 0);
    INFO(run.output);
}

#if defined(_WIN64)
TEST_CASE("a C++ exception nobody catches on a stack of the caller's reaches std::terminate") {
    // Above the system stack (static memory) and below it (VirtualAlloc).
    const char *scenario =
        GENERATE("uncaught-throw-on-static-stack", "uncaught-throw-on-reserved-stack");
    INFO(scenario);
    child_run run = run_child(scenario);
    INFO(run.output);
    REQUIRE(run.ended);
    CHECK(run.status == 3);  // abort
    CHECK(run.output.find("terminate called") != std::string::npos);
}
#endif

TEST_CASE("main leaving by pthread_exit, thrd_exit or a cancel ends the process with status 0 after the last thread, as exit(0) does") {
    const char *scenario = GENERATE("main-exits", "main-thrd-exits", "main-cancelled");
    const char *variant = GENERATE("dll", "static");
    INFO(scenario << " (" << variant << ")");
    child_run run = run_child(scenario, variant);
    INFO(run.output);
    REQUIRE(run.ended);
    CHECK(run.status == 0);
    // Output written before main ended is flushed, and so is what the other
    // threads wrote after it; the atexit handler runs, after them.
    CHECK(run.output.find("buffered before the end of main") != std::string::npos);
    CHECK(run.output.find("foreign thread ends") != std::string::npos);
    const char *other_end = strcmp(scenario, "main-exits") == 0        ? "library thread ends"
                            : strcmp(scenario, "main-thrd-exits") == 0 ? "c11 thread ends"
                                                                       : "canceller ends";
    CHECK(run.output.find(other_end) != std::string::npos);
    if (strcmp(scenario, "main-cancelled") == 0)
        CHECK(run.output.find("main handler") != std::string::npos);
    size_t at_exit = run.output.find("atexit handler");
    CHECK(at_exit != std::string::npos);
    CHECK(at_exit == run.output.rfind('\n', run.output.size() - 2) + 1);  // the last line
}

TEST_CASE("a process whose main returns while other threads are inside library calls always ends") {
    struct row {
        const char *scenario;
        int runs;
    };
    // The first case blocks every time a destructor runs at the exit; the
    // second depends on where the exit catches the other threads, so it is
    // run several times.
    row r = GENERATE(row{"main-returns-with-a-destructor-lock-held", 1},
                     row{"main-returns-while-threads-call-the-library", 8});
    const char *variant = GENERATE("dll", "static");
    INFO(r.scenario << " (" << variant << ")");
    int ended = 0, status_kept = 0;
    int runs = 0;
    for (; runs < r.runs; ++runs) {
        child_run run = run_child(r.scenario, variant);
        if (!run.ended) break;  // one hang is the failure; no need to wait for more
        ++ended;
        if (run.status == 7) ++status_kept;  // main's return value
    }
    CHECK(ended == r.runs);
    CHECK(status_kept == r.runs);
}
