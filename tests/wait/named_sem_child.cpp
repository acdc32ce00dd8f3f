// Child program of the named-semaphore tests: does what ZELK_NAMED_SEM_ROLE
// asks with the name in ZELK_NAMED_SEM_NAME, and ends with status 0 when that
// worked, or 100 + errno (an expected refusal: the errno itself). Run by
// test_named_sem.cpp; does nothing when started without a role.
#include <catch2/catch.hpp>

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include "zelk_test.h"

namespace {

// ExitProcess ends the process on the spot, so the parent sees this status and not the one the
// Catch2 runner would return.
[[noreturn]] void end_with(int status) { ExitProcess((UINT)status); }

// Opens without O_CREAT, so the parent must create the name first. A missing name ends the child
// with 100 + ENOENT and is never created here.
sem_t *open_existing(const char *name) {
    sem_t *sem = sem_open(name, 0);
    if (sem == SEM_FAILED) end_with(100 + errno);
    return sem;
}

}  // namespace

TEST_CASE("named semaphore role from the environment") {
    char role[32], name[300];
    DWORD length = GetEnvironmentVariableA("ZELK_NAMED_SEM_ROLE", role, sizeof role);
    // The call returns 0 for an unset variable and the size it needs when the buffer is too small,
    // so role is readable only between those two.
    if (length == 0 || length >= sizeof role) return;
    length = GetEnvironmentVariableA("ZELK_NAMED_SEM_NAME", name, sizeof name);
    if (length == 0 || length >= sizeof name) end_with(99);

    if (strcmp(role, "post3") == 0) {
        sem_t *sem = open_existing(name);
        for (int i = 0; i < 3; ++i)
            if (sem_post(sem) != 0) end_with(100 + errno);
        end_with(sem_close(sem) == 0 ? 0 : 100 + errno);
    }
    if (strcmp(role, "post500") == 0) {
        sem_t *sem = open_existing(name);
        for (int i = 0; i < 500; ++i)
            if (sem_post(sem) != 0) end_with(100 + errno);
        end_with(sem_close(sem) == 0 ? 0 : 100 + errno);
    }
    if (strcmp(role, "pong") == 0) {
        // Answers each unit on <name>-ping with one on <name>-pong, 200 times.
        char ping[320], pong[320];
        // A name of at most 299 characters plus the five of the suffix and the terminator makes
        // 305 bytes, which fits in 320.
        snprintf(ping, sizeof ping, "%s-ping", name);
        snprintf(pong, sizeof pong, "%s-pong", name);
        sem_t *in = open_existing(ping);
        sem_t *out = open_existing(pong);
        for (int i = 0; i < 200; ++i) {
            // The deadline is made anew for each unit, so the patience limits one exchange and not
            // all 200.
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (sem_timedwait(in, &deadline) != 0) end_with(100 + errno);
            if (sem_post(out) != 0) end_with(100 + errno);
        }
        end_with(sem_close(in) == 0 && sem_close(out) == 0 ? 0 : 100 + errno);
    }
    if (strcmp(role, "wait") == 0) {
        sem_t *sem = open_existing(name);
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        if (sem_timedwait(sem, &deadline) != 0) end_with(100 + errno);
        end_with(sem_close(sem) == 0 ? 0 : 100 + errno);
    }
    if (strcmp(role, "exclusive") == 0) {
        sem_t *sem = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        // The bare errno lets the parent tell an expected refusal, such as EEXIST, from a failure
        // of 100 or more.
        if (sem == SEM_FAILED) end_with(errno);
        sem_close(sem);
        sem_unlink(name);
        end_with(0);
    }
    if (strcmp(role, "find") == 0) {
        sem_t *sem = sem_open(name, 0);
        if (sem == SEM_FAILED) end_with(errno);
        end_with(sem_close(sem) == 0 ? 0 : 100 + errno);
    }
    // 98 reports an unknown role, as 99 reports an unusable name.
    end_with(98);
}
