/* yarn on Win32's own primitives: the Win32-lock twin of pigz.

   scripts/port-pigz builds pigz twice from the same unchanged sources: once
   with pigz's own yarn.c on POSIX threads (zelk), and once with this file in
   its place. It implements pigz's yarn.h on SRWLOCK, CONDITION_VARIABLE and
   _beginthreadex, doing what yarn.c does step for step (one lock and one
   condition variable per yarn lock, a broadcast in every twist, a list of
   launched threads that join_all joins in the order they finish), so that
   the two builds differ in the threads library only.

   It is not part of zelk and includes no POSIX threads header. */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>    /* _beginthreadex() */
#include <stdio.h>      /* fprintf(), stderr */
#include <stdlib.h>     /* exit(), malloc(), free() */
#include <errno.h>      /* ESRCH, ENOMEM, EAGAIN */

#include "yarn.h"

char *yarn_prefix = "yarn";
void (*yarn_abort)(int) = NULL;

static void fail(int err, char const *file, long line, char const *func) {
    fprintf(stderr, "%s: ", yarn_prefix);
    switch (err) {
        case ESRCH: fputs("no such thread", stderr); break;
        case ENOMEM: fputs("out of memory", stderr); break;
        case EAGAIN: fputs("resource unavailable", stderr); break;
        default: fprintf(stderr, "internal error %d", err);
    }
    fprintf(stderr, " (%s:%ld:%s)\n", file, line, func);
    if (yarn_abort != NULL)
        yarn_abort(err);
    exit(err);
}

static void *(*my_malloc_f)(size_t) = malloc;
static void (*my_free)(void *) = free;

void yarn_mem(void *(*lease)(size_t), void (*vacate)(void *)) {
    my_malloc_f = lease;
    my_free = vacate;
}

static void *my_malloc(size_t size, char const *file, long line) {
    void *block = my_malloc_f(size);
    if (block == NULL)
        fail(ENOMEM, file, line, "malloc");
    return block;
}

/* -- Locks -- */

struct lock_s {
    SRWLOCK mutex;
    CONDITION_VARIABLE cond;
    long value;
};

lock *new_lock_(long initial, char const *file, long line) {
    lock *bolt = my_malloc(sizeof(struct lock_s), file, line);
    InitializeSRWLock(&bolt->mutex);
    InitializeConditionVariable(&bolt->cond);
    bolt->value = initial;
    return bolt;
}

void possess_(lock *bolt, char const *file, long line) {
    (void)file; (void)line;
    AcquireSRWLockExclusive(&bolt->mutex);
}

void release_(lock *bolt, char const *file, long line) {
    (void)file; (void)line;
    ReleaseSRWLockExclusive(&bolt->mutex);
}

void twist_(lock *bolt, enum twist_op op, long val, char const *file, long line) {
    (void)file; (void)line;
    if (op == TO)
        bolt->value = val;
    else if (op == BY)
        bolt->value += val;
    WakeAllConditionVariable(&bolt->cond);
    ReleaseSRWLockExclusive(&bolt->mutex);
}

static void wait_once(lock *bolt, char const *file, long line) {
    if (!SleepConditionVariableSRW(&bolt->cond, &bolt->mutex, INFINITE, 0))
        fail((int)GetLastError(), file, line, "cond_wait");
}

void wait_for_(lock *bolt, enum wait_op op, long val, char const *file, long line) {
    switch (op) {
        case TO_BE:
            while (bolt->value != val) wait_once(bolt, file, line);
            break;
        case NOT_TO_BE:
            while (bolt->value == val) wait_once(bolt, file, line);
            break;
        case TO_BE_MORE_THAN:
            while (bolt->value <= val) wait_once(bolt, file, line);
            break;
        case TO_BE_LESS_THAN:
            while (bolt->value >= val) wait_once(bolt, file, line);
            break;
    }
}

long peek_lock(lock *bolt) {
    return bolt->value;
}

void free_lock_(lock *bolt, char const *file, long line) {
    (void)file; (void)line;
    /* SRW locks and condition variables own no kernel resources. */
    if (bolt != NULL)
        my_free(bolt);
}

/* -- Threads -- */

struct thread_s {
    HANDLE handle;
    DWORD id;
    int done;           /* true once the thread's probe has returned */
    thread *next;       /* list of all launched threads, finished ones first */
};

/* Its value counts the threads that have finished and are not joined yet. */
static struct lock_s threads_lock = { SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0 };
static thread *threads = NULL;

struct capsule {
    void (*probe)(void *);
    void *payload;
    char const *file;
    long line;
};

/* Moves the ending thread to the front of the list, marked done, so that
   join_all finds it without waiting for threads that are still running. */
static void reenter(struct capsule *capsule) {
    DWORD me = GetCurrentThreadId();
    possess_(&threads_lock, capsule->file, capsule->line);
    thread **prior = &threads;
    thread *match;
    while ((match = *prior) != NULL) {
        if (match->id == me)
            break;
        prior = &match->next;
    }
    if (match == NULL)
        fail(ESRCH, capsule->file, capsule->line, "reenter lost");
    match->done = 1;
    if (threads != match) {
        *prior = match->next;
        match->next = threads;
        threads = match;
    }
    twist_(&threads_lock, BY, +1, capsule->file, capsule->line);
    my_free(capsule);
}

static unsigned __stdcall ignition(void *arg) {
    struct capsule *capsule = arg;
    capsule->probe(capsule->payload);
    reenter(capsule);
    return 0;
}

thread *launch_(void (*probe)(void *), void *payload, char const *file, long line) {
    struct capsule *capsule = my_malloc(sizeof(struct capsule), file, line);
    capsule->probe = probe;
    capsule->payload = payload;
    capsule->file = file;
    capsule->line = line;

    /* Held across the start, so that the new thread's reenter finds its
       entry in the list. */
    possess_(&threads_lock, file, line);
    thread *th = my_malloc(sizeof(struct thread_s), file, line);
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(NULL, 0, ignition, capsule, 0, &id);
    if (handle == 0)
        fail(EAGAIN, file, line, "create");
    th->handle = (HANDLE)handle;
    th->id = id;
    th->done = 0;
    th->next = threads;
    threads = th;
    release_(&threads_lock, file, line);
    return th;
}

static void wait_thread(thread *th, char const *file, long line) {
    if (WaitForSingleObject(th->handle, INFINITE) != WAIT_OBJECT_0)
        fail((int)GetLastError(), file, line, "join");
    CloseHandle(th->handle);
}

void join_(thread *ally, char const *file, long line) {
    wait_thread(ally, file, line);
    possess_(&threads_lock, file, line);
    thread **prior = &threads;
    thread *match;
    while ((match = *prior) != NULL) {
        if (match == ally)
            break;
        prior = &match->next;
    }
    if (match == NULL)
        fail(ESRCH, file, line, "join lost");
    if (match->done)
        threads_lock.value--;
    *prior = match->next;
    release_(&threads_lock, file, line);
    my_free(ally);
}

int join_all_(char const *file, long line) {
    int count = 0;
    possess_(&threads_lock, file, line);
    while (threads != NULL) {
        wait_for_(&threads_lock, NOT_TO_BE, 0, file, line);
        thread **prior = &threads;
        thread *match;
        while ((match = *prior) != NULL) {
            if (match->done)
                break;
            prior = &match->next;
        }
        if (match == NULL)
            fail(ESRCH, file, line, "join_all lost");
        wait_thread(match, file, line);
        threads_lock.value--;
        *prior = match->next;
        my_free(match);
        count++;
    }
    release_(&threads_lock, file, line);
    return count;
}
