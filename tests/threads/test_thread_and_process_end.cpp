// The end of threads and of the process, watched from outside: each scenario
// runs in a child process (threads_ending_child.exe), since the faults these
// tests guard against are deadlocks that would hang the test program itself.
// A child that does not end within its bound is ended and fails the test.
#include <catch2/catch.hpp>

#include <string>

#include "zelk_test.h"

namespace {

constexpr DWORD child_patience_ms = 30000;

struct child_run {
    bool ended = false;  // false: hung, ended by the test
    DWORD status = 0;
    std::string output;
};

// Runs the child with one scenario, its standard output read through a pipe.
child_run run_child(const char *scenario) {
    child_run run;
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return run;
    char *slash = strrchr(path, '\\');
    if (!slash) return run;
    strcpy(slash + 1, "threads_ending_child.exe");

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
    BOOL started = CreateProcessA(path, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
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
