// Signal sets and thread masks: the set operations and their errors, how
// pthread_sigmask and sigprocmask change the calling thread's mask, what a new
// thread starts with, and that the console handler is installed only for the
// console's own signals.
#include <catch2/catch.hpp>

#include <errno.h>

#include "signals_test.h"

namespace {

constexpr int SIGKILL_NUMBER = 9;

// Filled by the thread under test and read by the test case after that thread has ended, so the
// plain fields need no lock.
struct mask_seen {
    sigset_t at_start;
    sigset_t after_change;
};

// Reads the mask before touching it, so at_start is what the thread was given at birth. It then
// blocks SIGBREAK, which the creator leaves unblocked: the creator's {SIGTERM, SIGUSR1} must
// become {SIGTERM, SIGUSR1, SIGBREAK} here and stay as it was over there.
void *look_at_mask(void *arg) {
    mask_seen *seen = static_cast<mask_seen *>(arg);
    seen->at_start = zt_own_mask();
    sigset_t more = zt_set_of({SIGBREAK});
    pthread_sigmask(SIG_BLOCK, &more, nullptr);
    seen->after_change = zt_own_mask();
    return nullptr;
}

// Has the start routine signature of _beginthreadex, not of pthread_create, because this thread
// must come to the library without having been started by it. It leaves after_change alone.
unsigned __stdcall foreign_look_at_mask(void *arg) {
    static_cast<mask_seen *>(arg)->at_start = zt_own_mask();
    return 0;
}

}  // namespace

TEST_CASE("the set operations answer as POSIX says, and a bad signal is EINVAL with errno") {
    sigset_t set;
    REQUIRE(sigemptyset(&set) == 0);
    // Starts at 1 and stops before NSIG because 0 and NSIG are themselves refused, as the table of
    // bad calls shows.
    for (int sig = 1; sig < NSIG; ++sig) CHECK(sigismember(&set, sig) == 0);
    REQUIRE(sigaddset(&set, SIGINT) == 0);
    REQUIRE(sigaddset(&set, SIGUSR2) == 0);
    CHECK(sigismember(&set, SIGINT) == 1);
    CHECK(sigismember(&set, SIGUSR2) == 1);
    CHECK(sigismember(&set, SIGTERM) == 0);
    REQUIRE(sigdelset(&set, SIGINT) == 0);
    CHECK(sigismember(&set, SIGINT) == 0);
    REQUIRE(sigfillset(&set) == 0);
    for (int sig = 1; sig < NSIG; ++sig) CHECK(sigismember(&set, sig) == 1);

    // The lambdas capture nothing, so they convert to plain function pointers. Each gets the set
    // of its row even where it passes null instead, which lets one loop make the same checks for
    // all rows.
    struct bad_call {
        const char *name;
        int (*call)(sigset_t *);
    } bad_calls[] = {
        {"sigaddset 0", [](sigset_t *s) { return sigaddset(s, 0); }},
        {"sigaddset NSIG", [](sigset_t *s) { return sigaddset(s, NSIG); }},
        {"sigaddset -1", [](sigset_t *s) { return sigaddset(s, -1); }},
        {"sigdelset 64", [](sigset_t *s) { return sigdelset(s, 64); }},
        {"sigismember 0", [](sigset_t *s) { return sigismember(s, 0); }},
        {"sigismember NSIG", [](sigset_t *s) { return sigismember(s, NSIG); }},
        {"sigemptyset null", [](sigset_t *) { return sigemptyset(nullptr); }},
        {"sigfillset null", [](sigset_t *) { return sigfillset(nullptr); }},
        {"sigaddset null", [](sigset_t *) { return sigaddset(nullptr, SIGINT); }},
        {"sigismember null", [](sigset_t *) { return sigismember(nullptr, SIGINT); }},
        {"sigpending null", [](sigset_t *) { return sigpending(nullptr); }},
    };
    for (const bad_call &c : bad_calls) {
        INFO(c.name);
        // A fresh set for each row: a refused call must leave SIGTERM in it and add nothing.
        sigset_t untouched = zt_set_of({SIGTERM});
        // A call that succeeds need not clear errno, so without this the EINVAL of one row could
        // pass for that of the next.
        errno = 0;
        CHECK(c.call(&untouched) == -1);
        CHECK(errno == EINVAL);
        CHECK(untouched == zt_set_of({SIGTERM}));
    }
}

TEST_CASE("pthread_sigmask changes the calling thread's mask as how says and reports the old one") {
    // One row: with before as the mask, how is applied with named, and after must result. In the
    // third row {SIGINT, SIGTERM} less {SIGTERM, SIGBREAK} gives {SIGINT}; unblocking SIGBREAK,
    // which was not blocked, is no error.
    struct change {
        sigset_t before;
        int how;
        sigset_t named;
        sigset_t after;
    } changes[] = {
        {zt_set_of({}), SIG_BLOCK, zt_set_of({SIGINT, SIGUSR1}), zt_set_of({SIGINT, SIGUSR1})},
        {zt_set_of({SIGINT}), SIG_BLOCK, zt_set_of({SIGTERM}), zt_set_of({SIGINT, SIGTERM})},
        {zt_set_of({SIGINT, SIGTERM}), SIG_UNBLOCK, zt_set_of({SIGTERM, SIGBREAK}), zt_set_of({SIGINT})},
        {zt_set_of({SIGINT, SIGTERM}), SIG_SETMASK, zt_set_of({SIGUSR2}), zt_set_of({SIGUSR2})},
        {zt_set_of({SIGINT}), SIG_SETMASK, zt_set_of({}), zt_set_of({})},
        // SIGKILL cannot be blocked: it is left out without an error.
        {zt_set_of({}), SIG_BLOCK, zt_set_of({SIGKILL_NUMBER, SIGUSR1}), zt_set_of({SIGUSR1})},
    };
    for (const change &c : changes) {
        // Sets the whole mask, so a row does not depend on what the row before it left behind.
        REQUIRE(pthread_sigmask(SIG_SETMASK, &c.before, nullptr) == 0);
        sigset_t old;
        sigemptyset(&old);
        CHECK(pthread_sigmask(c.how, &c.named, &old) == 0);
        CHECK(old == c.before);
        CHECK(zt_own_mask() == c.after);
    }

    // A null set only reads: how is not looked at.
    sigset_t now = zt_set_of({SIGBREAK});
    // Replaces the {SIGUSR1} that the last row of the table left.
    REQUIRE(pthread_sigmask(SIG_SETMASK, &now, nullptr) == 0);
    sigset_t read;
    // The same 99 is EINVAL in the next test case, where a set is given.
    CHECK(pthread_sigmask(99, nullptr, &read) == 0);
    CHECK(read == now);
    // The set and the old set may be one object.
    sigset_t both = zt_set_of({SIGTERM});
    // The set has to be read before the old mask is written over it. Written first, both would
    // hold {SIGBREAK} and SIGTERM would never be blocked.
    CHECK(pthread_sigmask(SIG_BLOCK, &both, &both) == 0);
    CHECK(both == now);
    CHECK(zt_own_mask() == zt_set_of({SIGBREAK, SIGTERM}));
}

TEST_CASE("a bad how is EINVAL and changes nothing; sigprocmask reports it through errno") {
    sigset_t before = zt_set_of({SIGUSR1});
    REQUIRE(pthread_sigmask(SIG_SETMASK, &before, nullptr) == 0);
    sigset_t named = zt_set_of({SIGUSR2});
    for (int how : {-1, 3, 99}) {
        INFO("how " << how);
        // SIGTERM is not in the mask, so a refused call that still stored the old mask, {SIGUSR1},
        // would show.
        sigset_t old = zt_set_of({SIGTERM});
        CHECK(pthread_sigmask(how, &named, &old) == EINVAL);
        CHECK(old == zt_set_of({SIGTERM}));
        errno = 0;
        // The two report differently: pthread_sigmask returns the error number itself, sigprocmask
        // returns -1 and leaves the number in errno.
        CHECK(sigprocmask(how, &named, nullptr) == -1);
        CHECK(errno == EINVAL);
        CHECK(zt_own_mask() == before);
    }
    // sigprocmask changes the calling thread's mask as pthread_sigmask does.
    sigset_t old;
    CHECK(sigprocmask(SIG_BLOCK, &named, &old) == 0);
    CHECK(old == before);
    CHECK(zt_own_mask() == zt_set_of({SIGUSR1, SIGUSR2}));
}

TEST_CASE("a new thread starts with its creator's mask and a thread the library did not start with none") {
    sigset_t creator = zt_set_of({SIGTERM, SIGUSR1});
    REQUIRE(pthread_sigmask(SIG_SETMASK, &creator, nullptr) == 0);

    mask_seen seen = {};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, look_at_mask, &seen) == 0);
    REQUIRE(zt_join(thread));
    CHECK(seen.at_start == creator);
    CHECK(seen.after_change == zt_set_of({SIGTERM, SIGUSR1, SIGBREAK}));
    CHECK(zt_own_mask() == creator);  // the thread changed only its own

    // A thread started by other code has no creator in the library.
    mask_seen foreign = {};
    // Starts full, so that a thread that never stored its mask cannot pass for one that started
    // with an empty mask.
    sigfillset(&foreign.at_start);
    HANDLE handle = zt_start_foreign_thread(foreign_look_at_mask, &foreign);
    REQUIRE(handle);
    REQUIRE(zt_wait(handle));
    CloseHandle(handle);
    CHECK(foreign.at_start == zt_set_of({}));
}

TEST_CASE("the console handler is installed only when a console signal is blocked or awaited") {
    // The counts below are exact, so they are taken from a fresh start.
    zelk_testing_reset();
    // None of these is a signal that a console event turns into, so blocking, sending and awaiting
    // them must all do without the handler.
    sigset_t quiet = zt_set_of({SIGUSR1, SIGUSR2, SIGABRT});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &quiet, nullptr) == 0);
    pthread_t self = pthread_self();
    REQUIRE(pthread_kill(self, SIGUSR1) == 0);
    int sig = 0;
    REQUIRE(sigwait(&quiet, &sig) == 0);
    CHECK(sig == SIGUSR1);
    CHECK(zelk_testing_count(ZELK_OP_SetConsoleCtrlHandler) == 0);

    sigset_t console = zt_set_of({SIGINT});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &console, nullptr) == 0);
    CHECK(zelk_testing_count(ZELK_OP_SetConsoleCtrlHandler) == 1);
    // SIGTERM counts as a console signal too, as the close, logoff and shutdown events map to it.
    // One handler serves them all, so the count stays at 1.
    sigset_t more = zt_set_of({SIGTERM, SIGBREAK});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &more, nullptr) == 0);
    CHECK(zelk_testing_count(ZELK_OP_SetConsoleCtrlHandler) == 1);
}

// Without the handler a console signal cannot be held back from Windows'
// default: the mask is refused and stays as it was.
TEST_CASE("a console signal cannot be blocked when Windows refuses the console handler") {
    zelk_testing_reset();
    // Makes the first attempt to install the handler fail; the second one, further down, goes
    // through.
    zelk_testing_fail(ZELK_OP_SetConsoleCtrlHandler, 1, 1);
    sigset_t before = zt_set_of({SIGUSR1});
    // SIGUSR1 needs no handler, so this call does not use up the failure set up above.
    REQUIRE(pthread_sigmask(SIG_SETMASK, &before, nullptr) == 0);
    sigset_t console = zt_set_of({SIGINT});
    CHECK(pthread_sigmask(SIG_BLOCK, &console, nullptr) == EAGAIN);
    CHECK(zt_own_mask() == before);
    // The next try installs it.
    CHECK(pthread_sigmask(SIG_BLOCK, &console, nullptr) == 0);
    CHECK(zt_own_mask() == zt_set_of({SIGUSR1, SIGINT}));
    // Leaves no failure setting or count behind for a later test case.
    zelk_testing_reset();
}
