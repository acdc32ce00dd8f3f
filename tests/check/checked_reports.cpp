// The checked build's reports, watched from outside: each buggy program of
// check_child.cpp runs in a child process under zelk-checked.dll (copied in
// place of zelk.dll beside the program, bin/checked/) and must write exactly
// its report to standard error; under the release zelk.dll the same program
// writes nothing. Addresses and call sites differ from run to run and are
// compared as "0x?" and "@" (one site, however many frames).
#include <catch2/catch.hpp>

#include <string>

#include "zelk_test.h"

namespace {

// Runs small buggy programs as child processes, captures what they write to standard error, and
// compares it with the exact report expected. run_child starts one program with one scenario and
// one ZELK_CHECK setting and returns a child_run. normalised then removes what varies between
// runs, so the text can be matched against the report_cases table. The table is shared by the
// swapped-DLL test and the linked-program test, while the remaining tests carry their own expected
// text. Children run one at a time, because the setting travels through this process's own
// environment.
struct child_run {
    bool ended = false;  // false: ended by the test
    // Exit code of the child; 99 when run_child had to end it, and still 0 when no child was
    // started, so a test must check ended as well.
    DWORD status = 0;
    std::string errors;  // standard error, as written
};

// Runs one scenario with ZELK_CHECK set to `settings` (null: unset). The
// child's standard error is read as it comes; a child still running after
// patience_ms, or once `enough` has appeared in its output, is ended.
child_run run_child(const char *program, const char *scenario, const char *settings,
                    DWORD patience_ms = 30000, const char *enough = nullptr) {
    child_run run;
    std::string path = zt_program_beside(program);
    // Set in this process so that the child inherits it. A null value removes the variable, which
    // gives the child its defaults.
    SetEnvironmentVariableA("ZELK_CHECK", settings);
    // TRUE makes the handles created with this structure inheritable, which the child needs in
    // order to use them as its standard handles.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return run;
    // The child needs only the write end, so the read end is taken out of inheritance again.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // Standard output goes to the null device, so that ordinary output of the child neither mixes
    // with the reports nor clutters the test's own.
    HANDLE nothing = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nothing;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process;
    // The path is quoted because it may contain spaces. The command is built in a std::string
    // because the process call takes a writable buffer, not a constant one.
    std::string command = "\"" + path + "\" " + scenario;
    BOOL started = zt_create_process(path.c_str(), &command[0], TRUE, 0, &startup, &process);
    // The child has its copy of the environment by now; clearing the variable keeps the setting
    // from reaching a later child.
    SetEnvironmentVariableA("ZELK_CHECK", nullptr);
    // This copy must be closed before the output is read to its end: while any write handle stays
    // open the pipe never reports its end, and the last read loop would block forever.
    CloseHandle(write_end);
    CloseHandle(nothing);
    if (!started) {
        CloseHandle(read_end);
        return run;
    }
    CloseHandle(process.hThread);
    DWORD waited = 0;
    for (;;) {
        DWORD available = 0;
        // ReadFile on an empty pipe blocks, which would defeat the time limit when the child is
        // deadlocked. Peeking first means that a read is made only when bytes are there. Draining
        // on each turn also keeps the child from blocking on a full pipe.
        while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[512];
            DWORD got = 0;
            if (!ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            run.errors.append(buffer, got);
        }
        // A zero timeout only asks whether the process has ended. Anything it wrote between the
        // drain above and its exit is still in the pipe and is collected after the loop.
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
            run.ended = true;
            break;
        }
        // The text is sought in all the output so far, so it is found even when two reads split
        // it. It is compared before normalisation, so it must hold no address. Only the sleeps
        // count towards the patience: 3000 ms is 60 turns of 50 ms, and the real time is somewhat
        // longer.
        if (waited >= patience_ms || (enough && run.errors.find(enough) != std::string::npos)) break;
        Sleep(50);
        waited += 50;
    }
    if (!run.ended) {
        TerminateProcess(process.hProcess, 99);
        // TerminateProcess only starts the ending. Without this wait the exit code could still
        // read as that of a running process, and the child could still hold its end of the pipe.
        WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hProcess);
    // With the child gone and this process's write end closed, plain blocking reads are enough
    // here: they return what is left and then fail at the end of the pipe.
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.errors.append(buffer, got);
    CloseHandle(read_end);
    return run;
}

// Lower-case digits only, so an address printed in capitals would not be recognised and would stay
// in the text.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Addresses become 0x?, a call site (module+0x? frames) becomes @.
std::string normalised(const std::string &text) {
    // First pass: each address is shortened and carriage returns are dropped, so both kinds of
    // line end compare equal. "mutex 0x1f40;" becomes "mutex 0x?;", while "0x" with no hex digit
    // after it is copied unchanged.
    std::string hexless;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 2, "0x") == 0 && at + 2 < text.size() && is_hex(text[at + 2])) {
            hexless += "0x?";
            at += 2;
            while (at < text.size() && is_hex(text[at])) ++at;
        } else if (text[at] != '\r') {
            hexless += text[at++];
        } else {
            ++at;
        }
    }
    // Second pass: the text is cut into words at spaces, commas and line ends, and each separator
    // is copied back. Leading spaces give empty words, so the indentation of a report survives and
    // is compared too.
    std::string sited;
    for (size_t at = 0; at < hexless.size();) {
        size_t end = hexless.find_first_of(" \n,", at);
        if (end == std::string::npos) end = hexless.size();
        std::string word = hexless.substr(at, end - at);
        // The plus sign tells a frame from a plain address: "a.exe+0x?" is a frame, "0x?" is not.
        // The length test requires something besides the offset itself.
        bool frame = word.size() > 4 && word.find("+0x?") != std::string::npos;
        if (frame) {
            // A frame that follows another joins the same site: "a+0x? b+0x? " first gives "@ ",
            // then the space is erased and the separator after the second frame puts it back,
            // leaving one "@ ". Frames parted by a comma or a line end stay two sites.
            bool after_site = sited.size() >= 2 && sited.compare(sited.size() - 2, 2, "@ ") == 0;
            if (after_site) sited.erase(sited.size() - 1);
            else sited += "@";
        } else {
            sited += word;
        }
        if (end < hexless.size()) sited += hexless[end];
        at = end + 1;
    }
    // A site's frames are separated by spaces: "@ " before a line's end or a
    // comma is the site's last frame.
    std::string result;
    // Third pass: "at @ \n" becomes "at @\n". A space before any other character is kept, which is
    // why the cleanup handler reports in the table read "(routine at @ )".
    for (size_t at = 0; at < sited.size(); ++at) {
        if (sited[at] == '@' && at + 1 < sited.size() && sited[at + 1] == ' ' &&
            (at + 2 >= sited.size() || sited[at + 2] == '\n' || sited[at + 2] == ',')) {
            result += '@';
            ++at;
            continue;
        }
        result += sited[at];
    }
    return result;
}

// Neither pointer may be null, since both are used as C strings; a scenario that must stay silent
// has an empty report.
struct report_case {
    const char *scenario;
    const char *report;  // normalised; "" for none
};

// Two threads that take the same two mutexes in opposite orders, with POSIX
// calls or C11 ones: the same report.
const char kAbBaReport[] =
    "zelk-checked: lock-order inversion: thread \"right\" takes mutex 0x? while it holds mutex 0x?; "
    "the opposite order was seen before, so these threads can deadlock\n"
    "  cycle: mutex 0x? -> mutex 0x? -> mutex 0x?\n"
    "  thread \"right\" took mutex 0x? at @\n"
    "    and then mutex 0x? at @\n"
    "  thread \"left\" took mutex 0x? at @\n"
    "    and then mutex 0x? at @\n"
    "  mutex 0x? first locked at @\n"
    "  mutex 0x? first locked at @\n";

// After normalisation all addresses look alike, so these texts fix the wording, the thread names
// and the number and order of lines, but not which mutex is which. A cycle names its first lock
// again at the end: three mutexes give four entries. The linked-program test picks entries by
// name, so a scenario renamed here alone would silently drop out of that test.
const report_case report_cases[] = {
    {"ab-ba", kAbBaReport},
    {"three-cycle",
     "zelk-checked: lock-order inversion: thread \"three\" takes mutex 0x? while it holds mutex 0x?; "
     "the opposite order was seen before, so these threads can deadlock\n"
     "  cycle: mutex 0x? -> mutex 0x? -> mutex 0x? -> mutex 0x?\n"
     "  thread \"three\" took mutex 0x? at @\n"
     "    and then mutex 0x? at @\n"
     "  thread \"one\" took mutex 0x? at @\n"
     "    and then mutex 0x? at @\n"
     "  thread \"two\" took mutex 0x? at @\n"
     "    and then mutex 0x? at @\n"
     "  mutex 0x? first locked at @\n"
     "  mutex 0x? first locked at @\n"
     "  mutex 0x? first locked at @\n"},
    {"read-write",
     "zelk-checked: lock-order inversion: thread \"writer\" takes rwlock 0x? (write) while it holds mutex 0x?; "
     "the opposite order was seen before, so these threads can deadlock\n"
     "  cycle: mutex 0x? -> rwlock 0x? -> mutex 0x?\n"
     "  thread \"writer\" took mutex 0x? at @\n"
     "    and then rwlock 0x? (write) at @\n"
     "  thread \"reader\" took rwlock 0x? (read) at @\n"
     "    and then mutex 0x? at @\n"
     "  mutex 0x? first locked at @\n"
     "  rwlock 0x? first locked at @\n"},
    {"same-order", ""},
    {"trylock-adds-no-edge", ""},
    {"destroyed-leave-graph", ""},
    {"clean", ""},
    {"main-thread-exit", ""},
    {"unlock-not-held",
     "zelk-checked: unlock of a mutex the caller does not hold: thread \"stranger\" unlocks mutex 0x? "
     "(normal), held by thread \"main\"\n"
     "  at @\n"
     "  first locked at @\n"},
    {"relock",
     "zelk-checked: relock: thread \"relocker\" locks mutex 0x? (normal), which it holds already; the call "
     "never returns\n"
     "  at @\n"
     "  locked before at @\n"},
    {"destroy-held-mutex",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys mutex 0x? while it holds it itself\n"
     "  at @\n"},
    {"destroy-held-rwlock",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys rwlock 0x? while 1 thread(s) hold "
     "it for reading\n"
     "  at @\n"},
    {"destroy-waited-cond",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys condition variable 0x? while 1 "
     "thread(s) wait on it\n"
     "  at @\n"},
    {"destroy-waited-sem",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys semaphore 0x? while 1 thread(s) "
     "wait on it\n"
     "  at @\n"},
    {"destroy-waited-barrier",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys barrier 0x? while 1 thread(s) wait "
     "on it\n"
     "  at @\n"},
    {"cond-two-mutexes",
     "zelk-checked: condition variable waited with two mutexes: thread \"two\" waits on condition variable "
     "0x? with mutex 0x? while other threads wait on it with mutex 0x?\n"
     "  at @\n"},
    {"thread-ends-holding",
     "zelk-checked: thread \"quitter\" ends while it holds:\n"
     "  mutex 0x? locked at @\n"},
    {"cancel-holding",
     "zelk-checked: thread \"victim\" is cancelled while it holds:\n"
     "  mutex 0x? locked at @\n"},
    {"cleanup-unbalanced",
     "zelk-checked: unbalanced cleanup handlers: thread \"exiter\" exits with a cleanup handler (routine at @ ) pushed "
     "by a function that has returned without its pop\n"},
    {"cleanup-left-at-return",
     "zelk-checked: unbalanced cleanup handlers: thread \"returner\" ends with a cleanup handler (routine at @ ) still "
     "pushed\n"},
    {"use-after-destroy",
     "zelk-checked: use after destroy: thread \"main\" uses mutex 0x? after it was destroyed\n"
     "  at @\n"
     "  destroyed at @\n"},
    // A C11 program's mtx_t and cnd_t calls, reported as the POSIX ones.
    {"c11-ab-ba", kAbBaReport},
    {"c11-unlock-not-held",
     "zelk-checked: unlock of a mutex the caller does not hold: thread \"stranger\" unlocks mutex 0x? "
     "(normal), held by thread \"main\"\n"
     "  at @\n"
     "  first locked at @\n"},
    {"c11-relock",
     "zelk-checked: relock: thread \"relocker\" locks mutex 0x? (normal), which it holds already; the call "
     "never returns\n"
     "  at @\n"
     "  locked before at @\n"},
    {"c11-thread-exits-holding",
     "zelk-checked: thread \"quitter\" ends while it holds:\n"
     "  mutex 0x? locked at @\n"},
    {"c11-destroy-waited-cnd",
     "zelk-checked: destroy of an object in use: thread \"main\" destroys condition variable 0x? while 1 "
     "thread(s) wait on it\n"
     "  at @\n"},
};

}  // namespace

TEST_CASE("each buggy program gives exactly its report under the checked DLL, and nothing under the release one") {
    for (const report_case &entry : report_cases) {
        INFO(entry.scenario);
        child_run checked = run_child("checked\\check_child.exe", entry.scenario, nullptr);
        CHECK(checked.ended);
        // Even a scenario whose report says that the call never returns must let its process end
        // by itself with status 0, within the default 30 seconds.
        CHECK(checked.status == 0);
        CHECK(normalised(checked.errors) == entry.report);
        // The same scenario without the checker: it shows that the program itself prints nothing,
        // so the text above comes from the checked DLL.
        child_run release = run_child("check_child.exe", entry.scenario, nullptr);
        CHECK(release.ended);
        CHECK(release.status == 0);
        CHECK(release.errors == "");
    }
}

TEST_CASE("the examples, clean programs, give no report under the checked DLL") {
    // GENERATE runs the whole test case once for each name.
    const char *example = GENERATE("example_work_queue.exe", "example_semaphore_pipeline.exe",
                                   "example_cancel_cleanup.exe", "example_monotonic_deadline.exe");
    INFO(example);
    std::string program = std::string("checked\\") + example;
    child_run run = run_child(program.c_str(), "", nullptr);
    CHECK(run.ended);
    CHECK(run.status == 0);
    CHECK(run.errors == "");
}

TEST_CASE("a call through a stale copy of a destroyed mutex is reported and refused, not made on freed memory") {
    // This scenario stays outside report_cases, whose entries are all run under the release DLL
    // too. Status 0 shows that the child got past the refused call.
    child_run checked = run_child("checked\\check_child.exe", "stale-copy", nullptr);
    CHECK(checked.ended);
    CHECK(checked.status == 0);
    CHECK(normalised(checked.errors) ==
          "zelk-checked: use after destroy: thread \"main\" uses mutex 0x?, a copy of 0x? after it was destroyed\n"
          "  at @\n"
          "  destroyed at @\n");
}

TEST_CASE("the program linked with the checked import library or the checked static library reports as the swapped DLL does") {
    const char *program = GENERATE("check_child_linked.exe", "check_child_static.exe");
    INFO(program);
    for (const report_case &entry : report_cases) {
        std::string scenario = entry.scenario;
        // Only these scenarios are repeated here; the expected text comes from the same table, so
        // both ways of using the checker are held to one wording.
        if (scenario != "ab-ba" && scenario != "read-write" && scenario != "unlock-not-held" &&
            scenario != "cond-two-mutexes" && scenario != "clean" && scenario != "use-after-destroy" &&
            scenario != "c11-ab-ba")
            continue;
        INFO(entry.scenario);
        child_run run = run_child(program, entry.scenario, nullptr);
        CHECK(run.ended);
        CHECK(run.status == 0);
        CHECK(normalised(run.errors) == entry.report);
    }
}

TEST_CASE("a real deadlock is reported by the watchdog once per waiting thread, with the wait-for chain") {
    // The awaited text is the last line of a watchdog report, so the child is ended soon after the
    // first complete one instead of after the full 30 seconds.
    child_run run = run_child("checked\\check_child.exe", "deadlock", "watchdog=1", 30000,
                              "the chain comes back to its first thread: a deadlock\n");
    // Ended by the test once the watchdog has spoken, or at the bound.
    CHECK_FALSE(run.ended);
    std::string seen = normalised(run.errors);
    CHECK(seen.find("zelk-checked: lock-order inversion: ") != std::string::npos);
    const char *left_first =
        "zelk-checked: watchdog: thread \"left\" has waited longer than 1 s\n"
        "  thread \"left\" waits for mutex 0x? at @, held by thread \"right\"\n"
        "  thread \"right\" waits for mutex 0x? at @, held by thread \"left\"\n"
        "  the chain comes back to its first thread: a deadlock\n";
    const char *right_first =
        "zelk-checked: watchdog: thread \"right\" has waited longer than 1 s\n"
        "  thread \"right\" waits for mutex 0x? at @, held by thread \"left\"\n"
        "  thread \"left\" waits for mutex 0x? at @, held by thread \"right\"\n"
        "  the chain comes back to its first thread: a deadlock\n";
    // Either thread may pass the one-second limit first, and the chain starts at the thread being
    // reported, so both orders are accepted.
    bool reported = seen.find(left_first) != std::string::npos || seen.find(right_first) != std::string::npos;
    CHECK(reported);
    INFO(seen);
    size_t reports = 0;
    // The word with its colon stands once in each report, in the heading. Two threads wait, so two
    // reports are the most; the child may be ended before the second, so one is enough.
    for (size_t at = seen.find("watchdog:"); at != std::string::npos; at = seen.find("watchdog:", at + 1))
        ++reports;
    CHECK(reports >= 1);
    CHECK(reports <= 2);

    // Three seconds is well past the one-second limit in the setting, so the silence does not come
    // from stopping too early.
    child_run release = run_child("check_child.exe", "deadlock", "watchdog=1", 3000);
    CHECK_FALSE(release.ended);
    CHECK(release.errors == "");
}

TEST_CASE("ZELK_CHECK: off silences every report, a bad word is named on one line, profile lists the contended mutex") {
    SECTION("off") {
        // Under the default settings this scenario prints the inversion report, so empty output
        // shows the effect of the setting.
        child_run run = run_child("checked\\check_child.exe", "ab-ba", "off");
        CHECK(run.status == 0);
        CHECK(run.errors == "");
    }
    SECTION("a word it does not know") {
        child_run run = run_child("checked\\check_child.exe", "same-order", "profile,bogus");
        CHECK(run.status == 0);
        // The whole output is compared, so the valid word "profile" before the bad one must have
        // no visible effect either: the setting falls back to the defaults as a whole.
        CHECK(run.errors ==
              "zelk-checked: ZELK_CHECK: \"bogus\" is not understood; accepted: off, on, profile, profile=N "
              "(1-64), watchdog=SECONDS (0 for none, or 0.25), frames=N (1-8); using the defaults\n");
    }
    SECTION("a bad number") {
        child_run run = run_child("checked\\check_child.exe", "same-order", "watchdog=ten");
        // Position 0 means that the complaint must be the very start of the output.
        CHECK(run.errors.find("zelk-checked: ZELK_CHECK: \"watchdog=ten\" is not understood;") == 0);
    }
    SECTION("profile") {
        child_run run = run_child("checked\\check_child.exe", "contended", "profile=3");
        CHECK(run.status == 0);
        std::string seen = normalised(run.errors);
        INFO(seen);
        // Counts and waiting times differ from run to run, so only the fixed pieces around them
        // are matched. One contended object is expected, and the heading says 1 although the
        // setting carries 3.
        CHECK(seen.find("zelk-checked: contention profile: 1 object(s) had contended acquisitions; the 1 "
                        "waited for longest:\n  mutex 0x?: ") == 0);
        CHECK(seen.find(" contended acquisitions, waited ") != std::string::npos);
        // The text for a static initialiser has no frame in it, so it passes through normalisation
        // as it is, while the two real call sites become "@".
        CHECK(seen.find("\n    made at (a static initialiser)\n    first locked at @\n    waited for at @ (") !=
              std::string::npos);
    }
}
