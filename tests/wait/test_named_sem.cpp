// Named semaphores: one semaphore shared by two real processes, the open,
// close and unlink rules, the errors of bad names and values, and the waits,
// posts and cancellation of the sem_ calls on a named semaphore.
#include <catch2/catch.hpp>

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "zelk_test.h"

namespace {

// Takes the call itself as its argument, so errno is read right after it. A success gives 0
// whatever errno held before: a sem_trywait that finds no unit gives EAGAIN, one that takes a unit
// gives 0.
int errno_of(int rc) { return rc == -1 ? errno : 0; }

// A name no other test program (they share the wine session) can pick.
std::string unique_name(const char *tag) {
    // The fixed part and a ten-digit process id take 22 bytes, which leaves 73 for the tag before
    // snprintf would cut the name short.
    char name[96];
    snprintf(name, sizeof name, "/zelk-test-%lu-%s", GetCurrentProcessId(), tag);
    return name;
}

int value_of(sem_t *sem) {
    // No test expects this number, so a sem_getvalue that reports success without writing a value
    // fails the comparison.
    int value = -12345;
    REQUIRE(sem_getvalue(sem, &value) == 0);
    return value;
}

// The child program beside this one, started with a role and a name.
struct child_process {
    HANDLE process = nullptr;
    child_process(const char *role, const std::string &name) {
        std::string path = zt_program_beside("wait_named_sem_child.exe");
        REQUIRE(!path.empty());
        // The role and the name reach the child through the environment, which a new process
        // copies from its parent, so they must be set before the start.
        SetEnvironmentVariableA("ZELK_NAMED_SEM_ROLE", role);
        SetEnvironmentVariableA("ZELK_NAMED_SEM_NAME", name.c_str());
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info;
        std::string command = path;
        BOOL started = zt_create_process(path.c_str(), &command[0], FALSE, 0, &startup, &info);
        // Cleared before the start is checked: a failed REQUIRE throws, and the variables would
        // otherwise stay set for the children of later cases.
        SetEnvironmentVariableA("ZELK_NAMED_SEM_ROLE", nullptr);
        SetEnvironmentVariableA("ZELK_NAMED_SEM_NAME", nullptr);
        REQUIRE(started);
        CloseHandle(info.hThread);
        process = info.hProcess;
    }
    // The child's exit status, or -2 when it did not end in time (it is then ended).
    long status() {
        // Stays -2 also when the exit code cannot be read. The callers expect 0 or an errno value,
        // so neither failure can pass for an answer.
        long result = -2;
        if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (GetExitCodeProcess(process, &code)) result = (long)code;
        } else {
            TerminateProcess(process, 97);
            // TerminateProcess only begins the ending. Waiting here means the child no longer runs
            // beside whatever the test does next; the result is still -2, not 97.
            WaitForSingleObject(process, ZT_PATIENCE_MS);
        }
        return result;
    }
    // Closing the handle does not end the process. A test that must know the child is finished has
    // to call status() or wait on the handle first.
    ~child_process() { CloseHandle(process); }
};

// A semaphore this test made and removes again.
struct named_sem {
    std::string name;
    sem_t *sem;
    named_sem(const char *tag, unsigned value) : name(unique_name(tag)) {
        // O_EXCL turns a name that already exists into a failure here, where a plain O_CREAT would
        // join that semaphore and ignore the starting value.
        sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, value);
        REQUIRE(sem != SEM_FAILED);
    }
    ~named_sem() {
        // The result is ignored because some tests have already unlinked the name. The unlink
        // comes before the close, since the last close takes the name away by itself.
        sem_unlink(name.c_str());
        sem_close(sem);
    }
};

// The 12345 in rc is neither 0 nor -1, so it shows that sem_wait has not returned in that thread.
struct blocked_waiter {
    sem_t *sem;
    volatile LONG started = 0;
    volatile LONG rc = 12345;
};

void *wait_on(void *argument) {
    blocked_waiter *w = (blocked_waiter *)argument;
    // Set before the call, so the flag says that the thread is about to wait, not that it is
    // blocked already.
    InterlockedExchange(&w->started, 1);
    // A cancel that ends the thread inside sem_wait skips this store, and rc keeps its starting
    // number.
    InterlockedExchange(&w->rc, sem_wait(w->sem));
    return nullptr;
}

}  // namespace

TEST_CASE("a child process's posts are taken by the parent from one named semaphore") {
    named_sem shared("posts", 0);
    child_process child("post3", shared.name);
    // The child has ended before the first unit is taken. Its posts outlive it because the parent
    // still has the semaphore open.
    CHECK(child.status() == 0);
    // One absolute deadline covers all three waits together, not each of them anew.
    struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
    for (int i = 0; i < 3; ++i) CHECK(sem_timedwait(shared.sem, &deadline) == 0);
    CHECK(errno_of(sem_trywait(shared.sem)) == EAGAIN);
    CHECK(value_of(shared.sem) == 0);
}

TEST_CASE("a parent's post releases a child blocked on the named semaphore") {
    named_sem shared("release", 0);
    child_process child("wait", shared.name);
    // Nothing here waits for the child to block. A post that comes first is stored and taken
    // later, so both orders end with status 0 and the value 0.
    CHECK(sem_post(shared.sem) == 0);
    CHECK(child.status() == 0);
    CHECK(value_of(shared.sem) == 0);  // the child took the unit
}

TEST_CASE("O_EXCL fails in another process, and an unlinked name is found by nobody") {
    named_sem shared("unlink", 0);
    {
        child_process exclusive("exclusive", shared.name);
        // The child hands back the errno of its open as its exit status, so the status is compared
        // with error codes directly.
        CHECK(exclusive.status() == EEXIST);
        child_process find("find", shared.name);
        CHECK(find.status() == 0);
    }
    REQUIRE(sem_unlink(shared.name.c_str()) == 0);
    child_process find("find", shared.name);
    CHECK(find.status() == ENOENT);
    // The name is gone for this process too, although it still holds the semaphore open through
    // shared.sem.
    CHECK(sem_open(shared.name.c_str(), 0) == SEM_FAILED);
    CHECK(errno == ENOENT);
    CHECK(errno_of(sem_unlink(shared.name.c_str())) == ENOENT);
    // Its users keep it.
    CHECK(sem_post(shared.sem) == 0);
    CHECK(value_of(shared.sem) == 1);
    CHECK(sem_trywait(shared.sem) == 0);
}

TEST_CASE("a waiter whose process is killed takes no unit with it") {
    named_sem shared("killed", 0);
    child_process child("wait", shared.name);
    Sleep(200);  // most likely blocked by now; the outcome must not depend on it
    REQUIRE(TerminateProcess(child.process, 96));
    // The post must come after the process has really ended. A waiter still alive could take the
    // unit, and the value would be 0 for a good reason.
    REQUIRE(WaitForSingleObject(child.process, ZT_PATIENCE_MS) == WAIT_OBJECT_0);
    CHECK(sem_post(shared.sem) == 0);
    CHECK(value_of(shared.sem) == 1);
}

TEST_CASE("no unit is lost or made up while two processes post and this one waits at once") {
    named_sem shared("many", 0);
    child_process first("post500", shared.name);
    child_process second("post500", shared.name);
    int taken = 0;
    for (; taken < 1000; ++taken) {
        // A fresh deadline for each unit: only a stall ends the loop early, not the total time
        // that 1000 units take on a slow host.
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        if (sem_timedwait(shared.sem, &deadline) != 0) break;
    }
    CHECK(taken == 1000);
    CHECK(first.status() == 0);
    CHECK(second.status() == 0);
    // Asked after both children have ended, so no late post can blur the answer. The count above
    // finds a lost unit, this one finds a unit too many.
    CHECK(errno_of(sem_trywait(shared.sem)) == EAGAIN);
}

TEST_CASE("two processes take turns through a pair of named semaphores") {
    std::string base = unique_name("turns");
    named_sem ping("turns-ping", 0), pong("turns-pong", 0);
    // The child gets only the base name, so the pair must be called exactly base plus "-ping" and
    // base plus "-pong".
    REQUIRE(ping.name == base + "-ping");
    child_process child("pong", base);
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        // The next ping is posted only after the pong for the last one was taken, so a single lost
        // wake-up stops the game and leaves answered below 200.
        REQUIRE(sem_post(ping.sem) == 0);
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        if (sem_timedwait(pong.sem, &deadline) != 0) break;
        ++answered;
    }
    CHECK(answered == 200);
    CHECK(child.status() == 0);
    CHECK(value_of(ping.sem) == 0);
    CHECK(value_of(pong.sem) == 0);
}

TEST_CASE("opening one name twice gives the same sem_t, and each open has its own close") {
    named_sem first("twice", 2);
    sem_t *again = sem_open(first.name.c_str(), 0);
    CHECK(again == first.sem);
    sem_t *created = sem_open(first.name.c_str(), O_CREAT, 0600, 7);  // exists: value ignored
    CHECK(created == first.sem);
    CHECK(value_of(first.sem) == 2);
    // The three opens share one pointer, so a close gives up one open and must not end the
    // semaphore. After two closes one open is left, and the post below takes the value from 2 to
    // 3.
    CHECK(sem_close(again) == 0);
    CHECK(sem_close(created) == 0);
    CHECK(sem_post(first.sem) == 0);  // the first open still holds it
    CHECK(value_of(first.sem) == 3);
}

TEST_CASE("after unlink, O_CREAT makes a different semaphore and the old one keeps its count") {
    named_sem old_one("recreate", 4);
    REQUIRE(sem_unlink(old_one.name.c_str()) == 0);
    // O_EXCL succeeds because the unlink freed the name at once, even though the old semaphore is
    // still open.
    sem_t *fresh = sem_open(old_one.name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    REQUIRE(fresh != SEM_FAILED);
    CHECK(fresh != old_one.sem);
    CHECK(value_of(fresh) == 1);
    CHECK(value_of(old_one.sem) == 4);
    // This open succeeds and counts as a second one on the new semaphore, which is why two closes
    // follow.
    CHECK(sem_open(old_one.name.c_str(), 0) == fresh);
    CHECK(sem_close(fresh) == 0);
    CHECK(sem_close(fresh) == 0);
}

TEST_CASE("a name closed by its last user is gone") {
    std::string name = unique_name("last-close");
    sem_t *sem = sem_open(name.c_str(), O_CREAT, 0600, 1);
    REQUIRE(sem != SEM_FAILED);
    // The only open there is, so this close also removes the name. No unlink is needed to clean
    // up.
    REQUIRE(sem_close(sem) == 0);
    CHECK(sem_open(name.c_str(), 0) == SEM_FAILED);
    CHECK(errno == ENOENT);
}

TEST_CASE("bad names, values and handles are refused with their errors") {
    // The longest name accepted, 236 bytes with its slash, made unique as every
    // name here is: the suite runs this case in two processes at once, and
    // one's unlink would take the other's semaphore away.
    std::string longest = unique_name("longest");
    // The padding goes at the end, so the process id near the front still keeps the name unique.
    longest.resize(236, 'n');
    // The slash makes this 237 bytes in all, one more than the longest name accepted. The table's
    // "236 bytes" counts what follows the slash.
    std::string too_long = "/" + std::string(236, 'n');
    std::string missing = unique_name("missing");
    struct row {
        const char *what;
        const char *name;
        int oflag;
        unsigned value;
        int error;
    };
    // The order of the last two rows matters: the refused value comes with O_CREAT, and the row
    // after it finds ENOENT only if that refusal created nothing.
    const row rows[] = {
        {"null name", nullptr, O_CREAT, 0, EINVAL},
        {"empty name", "", O_CREAT, 0, EINVAL},
        {"only slashes", "//", O_CREAT, 0, EINVAL},
        {"slash inside", "/a/b", O_CREAT, 0, EINVAL},
        {"backslash inside", "/a\\b", O_CREAT, 0, EINVAL},
        {"236 bytes", too_long.c_str(), O_CREAT, 0, ENAMETOOLONG},
        {"value above SEM_VALUE_MAX", missing.c_str(), O_CREAT, 0x80000000u, EINVAL},
        {"missing without O_CREAT", missing.c_str(), 0, 0, ENOENT},
    };
    for (const row &r : rows) {
        INFO(r.what);
        // Several rows in turn expect EINVAL. Without the reset, an open that fails without
        // setting errno would pass on the value left by the row before.
        errno = 0;
        CHECK(sem_open(r.name, r.oflag, 0600, r.value) == SEM_FAILED);
        CHECK(errno == r.error);
    }
    CHECK(errno_of(sem_unlink(missing.c_str())) == ENOENT);
    CHECK(errno_of(sem_unlink(too_long.c_str())) == ENAMETOOLONG);
    CHECK(errno_of(sem_unlink(nullptr)) == EINVAL);

    sem_t *longest_sem = sem_open(longest.c_str(), O_CREAT, 0600, 0);
    CHECK(longest_sem != SEM_FAILED);
    if (longest_sem != SEM_FAILED) {
        // Unlinked while still open: after the last close the name would be gone and this would
        // fail with ENOENT.
        CHECK(sem_unlink(longest.c_str()) == 0);
        CHECK(sem_close(longest_sem) == 0);
    }

    sem_t unnamed;
    REQUIRE(sem_init(&unnamed, 0, 0) == 0);
    // sem_close is for semaphores opened by name. The sem_destroy below succeeds only if the
    // refusal left this one whole.
    CHECK(errno_of(sem_close(&unnamed)) == EINVAL);
    CHECK(errno_of(sem_close(nullptr)) == EINVAL);
    REQUIRE(sem_destroy(&unnamed) == 0);

    named_sem named("refusals", 0);
    // The reverse case: a named semaphore is given up by sem_close, and sem_destroy must refuse
    // it.
    CHECK(errno_of(sem_destroy(named.sem)) == EINVAL);
    CHECK(errno_of(sem_post_multiple(named.sem, 0)) == EINVAL);
    CHECK(errno_of(sem_getvalue(named.sem, nullptr)) == EINVAL);
    CHECK(sem_post(named.sem) == 0);  // still usable after the refusals
    CHECK(value_of(named.sem) == 1);
}

TEST_CASE("the sem_ calls count, time out and stop at SEM_VALUE_MAX on a named semaphore") {
    named_sem counting("counting", 0);
    struct timespec past = zt_deadline_in_ms(-1000);
    CHECK(errno_of(sem_timedwait(counting.sem, &past)) == ETIMEDOUT);
    struct timespec soon = zt_deadline_in_ms(50);
    // This deadline lies 50 ms ahead, so the wait can really sleep before it gives up. The value
    // of 0 below shows that neither timeout left a claim behind.
    CHECK(errno_of(sem_timedwait(counting.sem, &soon)) == ETIMEDOUT);
    CHECK(value_of(counting.sem) == 0);
    CHECK(sem_post_multiple(counting.sem, 3) == 0);
    CHECK(value_of(counting.sem) == 3);
    CHECK(sem_wait(counting.sem) == 0);
    CHECK(sem_trywait(counting.sem) == 0);
    CHECK(value_of(counting.sem) == 1);

    named_sem full("full", SEM_VALUE_MAX);
    CHECK(errno_of(sem_post(full.sem)) == ERANGE);
    CHECK(value_of(full.sem) == SEM_VALUE_MAX);
    REQUIRE(sem_trywait(full.sem) == 0);
    // One unit below the maximum, a post of 2 would overshoot by one and is refused whole. The
    // single post after it fits only if no part of the 2 was added.
    CHECK(errno_of(sem_post_multiple(full.sem, 2)) == ERANGE);
    CHECK(sem_post(full.sem) == 0);
}

TEST_CASE("a thread blocked on a named semaphore is woken by a post or ended by a cancel") {
    named_sem shared("blocked", 0);
    blocked_waiter woken = {shared.sem};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_on, &woken) == 0);
    REQUIRE(zt_wait_for_flag(&woken.started));
    // The flag was set before the wait, so this post may come before or after the thread blocks.
    // The result is 0 both ways.
    CHECK(sem_post(shared.sem) == 0);
    REQUIRE(zt_join(thread));
    CHECK(woken.rc == 0);

    blocked_waiter cancelled = {shared.sem};
    REQUIRE(pthread_create(&thread, nullptr, wait_on, &cancelled) == 0);
    REQUIRE(zt_wait_for_flag(&cancelled.started));
    Sleep(50);  // most likely blocked by now; a cancel before the wait ends it the same way
    REQUIRE(pthread_cancel(thread) == 0);
    void *result = nullptr;
    REQUIRE(zt_join(thread, &result));
    CHECK(result == PTHREAD_CANCELED);
    CHECK(cancelled.rc == 12345);
    // The cancelled waiter took nothing: the next post stays.
    CHECK(sem_post(shared.sem) == 0);
    CHECK(value_of(shared.sem) == 1);
}

TEST_CASE("a pending cancel ends sem_wait on a named semaphore before it takes a unit") {
    named_sem shared("pending", 1);
    struct body {
        static void *run(void *sem) {
            // With cancellation disabled, the thread's cancel of itself stays pending. Enabling it
            // again does not act on it under the default deferred type, so sem_wait is the first
            // call that can.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            pthread_cancel(pthread_self());
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            sem_wait((sem_t *)sem);
            return nullptr;
        }
    };
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, body::run, shared.sem) == 0);
    void *result = nullptr;
    REQUIRE(zt_join(thread, &result));
    CHECK(result == PTHREAD_CANCELED);
    // The unit was there to take and the wait had no need to block, so a value of 0 would mean
    // that it took the unit before it looked at the cancel.
    CHECK(value_of(shared.sem) == 1);
}
