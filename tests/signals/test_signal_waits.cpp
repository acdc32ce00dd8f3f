// Signals sent with pthread_kill and taken with sigwait, sigwaitinfo and
// sigtimedwait: pending before the wait, woken during it, only the thread
// named, time-outs, bad input, cancellation, and delivery to the run time's
// handler where a thread signals itself.
#include <catch2/catch.hpp>

#include <errno.h>

#include "signals_test.h"

namespace {

constexpr int SIGKILL_NUMBER = 9;

// A thread that blocks what it waits for and waits once with sigtimedwait.
struct waiter {
    sigset_t wanted;
    long timeout_ms;
    // Set once the mask is in place: a signal sent after this is blocked in the thread, so it
    // stays pending or ends the wait, even if the thread has not reached sigtimedwait yet.
    volatile LONG ready;
    int result;
    // errno belongs to the thread, so the waiter has to copy its own; the test's thread could not
    // read it after the join.
    int error;
    siginfo_t info;
};

// Blocks first, announces second, waits last. Announcing before the mask is set would let the test
// send a signal that the thread does not yet block.
void *wait_once(void *arg) {
    waiter *w = static_cast<waiter *>(arg);
    pthread_sigmask(SIG_BLOCK, &w->wanted, nullptr);
    InterlockedExchange(&w->ready, 1);
    struct timespec timeout = zt_timeout_ms(w->timeout_ms);
    errno = 0;
    w->result = sigtimedwait(&w->wanted, &w->info, &timeout);
    w->error = errno;
    return nullptr;
}

// True once the thread runs with its signals blocked, which does not mean that it is asleep in the
// wait; a test that wants that sleeps a little afterwards. The waiter must outlive the thread.
// ready is cleared before the thread starts, so an old 1 cannot be taken for the new thread's.
bool start_waiter(pthread_t *thread, waiter *w, std::initializer_list<int> wanted, long timeout_ms) {
    w->wanted = zt_set_of(wanted);
    w->timeout_ms = timeout_ms;
    w->ready = 0;
    w->result = 0;
    w->error = 0;
    return pthread_create(thread, nullptr, wait_once, w) == 0 && zt_wait_for_flag(&w->ready);
}

// Shared by the handler and the last test case, which sets it to 0 before each step so that a
// nonzero value means the handler ran in that step.
volatile LONG handled_signal;
void note_signal(int sig) { InterlockedExchange(&handled_signal, sig); }

struct cancelled_waiter {
    volatile LONG ready;
    volatile LONG cleaned_up;
    // Preset by the test to a value that sigwait does not return; still finding it there proves
    // that sigwait never came back.
    int returned;
};

void note_cleanup(void *arg) { InterlockedExchange(&static_cast<cancelled_waiter *>(arg)->cleaned_up, 1); }

// SIGINT is in the set to make this thread a waiter for a console signal. The test can then send a
// console event after the cancel and see that no trace of the waiter takes it.
void *wait_until_cancelled(void *arg) {
    cancelled_waiter *w = static_cast<cancelled_waiter *>(arg);
    sigset_t wanted = zt_set_of({SIGUSR1, SIGINT});
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    int sig = 0;
    pthread_cleanup_push(note_cleanup, w);
    InterlockedExchange(&w->ready, 1);
    w->returned = sigwait(&wanted, &sig);  // a cancellation point: never returns here
    // Not reached when the cancel works, but push and pop are a pair of macros that must stand in
    // the same block. The 0 drops the cleanup without running it.
    pthread_cleanup_pop(0);
    return nullptr;
}

// Gives sigwait two reasons to end at once. SIGUSR2 is blocked before it is sent, so it stays
// pending, and the cancel is deferred until a cancellation point, which sigwait is. The cancel
// must win, so returned keeps the caller's value.
void *wait_with_cancel_pending(void *arg) {
    int *returned = static_cast<int *>(arg);
    sigset_t wanted = zt_set_of({SIGUSR2});
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    pthread_kill(pthread_self(), SIGUSR2);
    pthread_cancel(pthread_self());
    int sig = 0;
    *returned = sigwait(&wanted, &sig);
    return nullptr;
}

}  // namespace

TEST_CASE("a signal sent before the wait stays pending and is taken at once, with what sent it") {
    sigset_t wanted = zt_set_of({SIGUSR1, SIGTERM});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &wanted, nullptr) == 0);
    pthread_t self = pthread_self();
    REQUIRE(pthread_kill(self, SIGTERM) == 0);
    REQUIRE(pthread_kill(self, SIGUSR1) == 0);
    REQUIRE(pthread_kill(self, SIGUSR1) == 0);  // not counted: one instance pending
    CHECK(zt_own_pending() == wanted);

    // The lowest number comes first.
    siginfo_t info;
    CHECK(sigwaitinfo(&wanted, &info) == SIGTERM);
    CHECK(info.si_signo == SIGTERM);
    CHECK(info.si_code == SI_USER);
    CHECK(info.si_pid == static_cast<pid_t>(GetCurrentProcessId()));
    int sig = 0;
    CHECK(sigwait(&wanted, &sig) == 0);
    CHECK(sig == SIGUSR1);
    // SIGUSR1 was sent twice and taken once, yet nothing is left.
    CHECK(zt_own_pending() == zt_set_of({}));
    // A zero timeout makes the wait a mere look: with nothing pending it fails at once.
    struct timespec none = zt_timeout_ms(0);
    errno = 0;
    CHECK(sigtimedwait(&wanted, nullptr, &none) == -1);
    CHECK(errno == EAGAIN);
}

TEST_CASE("sigtimedwait in another thread wakes for pthread_kill, and only the thread named gets it") {
    waiter named = {}, other = {};
    pthread_t named_thread, other_thread;
    REQUIRE(start_waiter(&named_thread, &named, {SIGUSR2}, ZT_PATIENCE_MS));
    // This wait is meant to run out, so it is kept short; the other one gets the full patience
    // because a signal should end it.
    REQUIRE(start_waiter(&other_thread, &other, {SIGUSR2}, 1500));
    Sleep(50);  // both are (most likely) asleep in their waits
    REQUIRE(pthread_kill(named_thread, SIGUSR2) == 0);
    REQUIRE(zt_join(named_thread));
    REQUIRE(zt_join(other_thread));
    CHECK(named.result == SIGUSR2);
    CHECK(named.info.si_signo == SIGUSR2);
    CHECK(named.info.si_code == SI_USER);
    CHECK(other.result == -1);
    CHECK(other.error == EAGAIN);
    // Nothing was left pending for the process or for this thread.
    CHECK(zt_own_pending() == zt_set_of({}));
}

TEST_CASE("the waits refuse a bad set or timeout with EINVAL") {
    sigset_t empty = zt_set_of({});
    sigset_t with_kill = zt_set_of({SIGUSR1, SIGKILL_NUMBER});
    sigset_t good = zt_set_of({SIGUSR1});
    int sig = 0;
    // sigwait returns the error number, while sigtimedwait and sigwaitinfo below return -1 and set
    // errno.
    CHECK(sigwait(&empty, &sig) == EINVAL);
    CHECK(sigwait(&with_kill, &sig) == EINVAL);
    CHECK(sigwait(nullptr, &sig) == EINVAL);
    CHECK(sigwait(&good, nullptr) == EINVAL);

    // tv_nsec may run from 0 to 999999999; these two values lie just outside either end.
    struct timespec bad_nsec = {0, 1000000000L};
    struct timespec negative_nsec = {0, -1};
    // Valid and short, so the set is the one thing wrong in the rows that use it, and a set
    // wrongly accepted would cost 10 ms instead of a hang.
    struct timespec fine = zt_timeout_ms(10);
    struct bad_wait {
        const char *name;
        const sigset_t *set;
        const struct timespec *timeout;
    } bad_waits[] = {
        {"empty set", &empty, &fine},
        {"SIGKILL in the set", &with_kill, &fine},
        {"null set", nullptr, &fine},
        {"tv_nsec of a second", &good, &bad_nsec},
        {"negative tv_nsec", &good, &negative_nsec},
    };
    for (const bad_wait &c : bad_waits) {
        INFO(c.name);
        errno = 0;
        CHECK(sigtimedwait(c.set, nullptr, c.timeout) == -1);
        CHECK(errno == EINVAL);
    }
    errno = 0;
    CHECK(sigwaitinfo(&empty, nullptr) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("pthread_kill refuses SIGKILL and numbers outside the run time's, and a stale thread") {
    pthread_t self = pthread_self();
    for (int sig : {SIGKILL_NUMBER, -1, NSIG, 64}) {
        INFO("signal " << sig);
        CHECK(pthread_kill(self, sig) == EINVAL);
    }
    CHECK(zt_own_pending() == zt_set_of({}));
    // A handle with a null pointer names no thread, so the answer is ESRCH and not EINVAL: the
    // signal number itself is good.
    pthread_t null_thread = {nullptr, 0};
    CHECK(pthread_kill(null_thread, SIGUSR1) == ESRCH);
}

TEST_CASE("a timed wait with nothing sent times out with EAGAIN, not before its time") {
    sigset_t wanted = zt_set_of({SIGUSR1});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &wanted, nullptr) == 0);
    // Read before the wait begins, so the difference covers the whole of it: at least 120 ms, or
    // 120000000 ns. The monotonic clock does not jump when the system time is set.
    long long start = zt_now_ns(CLOCK_MONOTONIC);
    struct timespec timeout = zt_timeout_ms(120);
    errno = 0;
    CHECK(sigtimedwait(&wanted, nullptr, &timeout) == -1);
    CHECK(errno == EAGAIN);
    CHECK(zt_now_ns(CLOCK_MONOTONIC) - start >= 120LL * 1000000);
    // A negative timeout only looks.
    struct timespec negative = {-5, 0};
    // A negative tv_sec is accepted as a time already past, unlike a negative tv_nsec, which is
    // EINVAL.
    errno = 0;
    CHECK(sigtimedwait(&wanted, nullptr, &negative) == -1);
    CHECK(errno == EAGAIN);
}

TEST_CASE("a thread cancelled in sigwait ends cancelled after its cleanup, and leaves no waiter behind") {
    // The main thread blocks the console signal too, so that with the waiter
    // gone a console signal stays pending for the process.
    sigset_t console = zt_set_of({SIGINT});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &console, nullptr) == 0);
    cancelled_waiter w = {};
    w.returned = -7;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_until_cancelled, &w) == 0);
    REQUIRE(zt_wait_for_flag(&w.ready));
    // Gives the thread time to fall asleep in sigwait, so that the cancel has to wake it. Should
    // it be late, the cancel is acted on when it gets there, with the same result.
    Sleep(50);
    REQUIRE(pthread_cancel(thread) == 0);
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    CHECK(w.cleaned_up == 1);
    CHECK(w.returned == -7);

    // A waiter left registered would be handed this SIGINT, and the pending set checked next would
    // be empty.
    CHECK(zelk_testing_console_event(CTRL_C_EVENT) == 1);
    CHECK(zt_own_pending() == console);
    int sig = 0;
    // Takes the signal out again, so it does not stay pending for the process.
    CHECK(sigwait(&console, &sig) == 0);
    CHECK(sig == SIGINT);
}

TEST_CASE("a cancel pending when sigwait is called is acted on, even with a signal pending") {
    int returned = -7;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_with_cancel_pending, &returned) == 0);
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    CHECK(returned == -7);
}

TEST_CASE("a thread signalling itself with an unblocked run-time signal has its handler run at once") {
    handled_signal = 0;
    REQUIRE(signal(SIGTERM, note_signal) != SIG_ERR);
    REQUIRE(pthread_kill(pthread_self(), SIGTERM) == 0);
    CHECK(handled_signal == SIGTERM);
    CHECK(zt_own_pending() == zt_set_of({}));

    // Blocked, it waits; unblocked, it is delivered before the call returns.
    handled_signal = 0;
    // The run time puts a signal back to its default before it calls the handler, so the handler
    // has to be set again after each delivery.
    REQUIRE(signal(SIGTERM, note_signal) != SIG_ERR);
    sigset_t term = zt_set_of({SIGTERM});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0);
    REQUIRE(pthread_kill(pthread_self(), SIGTERM) == 0);
    CHECK(handled_signal == 0);
    CHECK(zt_own_pending() == term);
    // The pending SIGTERM is delivered inside this call, which is why the handler's mark can be
    // checked right after it.
    REQUIRE(pthread_sigmask(SIG_UNBLOCK, &term, nullptr) == 0);
    CHECK(handled_signal == SIGTERM);
    CHECK(zt_own_pending() == zt_set_of({}));

    // A signal the run time has no handler for stays pending, blocked or not.
    REQUIRE(pthread_kill(pthread_self(), SIGUSR1) == 0);
    CHECK(zt_own_pending() == zt_set_of({SIGUSR1}));
    sigset_t user = zt_set_of({SIGUSR1});
    int sig = 0;
    CHECK(sigwait(&user, &sig) == 0);
    CHECK(sig == SIGUSR1);
}
