/*
 * The condition-variable record behind every pthread_cond_t that is not null
 * or PTHREAD_COND_INITIALIZER, and the registry that links all of them.
 */
#ifndef ZELK_WAIT_COND_H
#define ZELK_WAIT_COND_H

#include <pthread.h>

// gone_count at which a leaving waiter folds the gone waiters into
// blocked_count itself, so that neither counter can overflow.
constexpr int ZELK_COND_GONE_LIMIT = 0x3FFFFFFF;

// Who touches what:
//   blocked_count  incremented by a registering waiter holding entry_gate;
//                  changed by releases and the fold holding count_lock and,
//                  outside a release, entry_gate too
//   gone_count, unblock_count   only under count_lock
//   next, prev     only under zelk_cond_registry_lock
// Invariants: while unblock_count != 0 the gate is closed and gone_count is
// 0; the waiters registered and not yet through their exit handler number
// blocked_count - gone_count + unblock_count.
struct zelk_cond_t_ {
    volatile int blocked_count;  // registered, not handed to a release; includes gone_count
    volatile int gone_count;     // left with no release in progress, still in blocked_count
    volatile int unblock_count;  // places of the release in progress not yet taken
    sem_t wait_queue;            // waiters block here; starts at 0
    sem_t entry_gate;            // 1 open, 0 closed
    pthread_mutex_t count_lock;
    int clock;                   // CLOCK_REALTIME or CLOCK_MONOTONIC, fixed at init
    zelk_cond_t_ *next;          // registry, towards the newest
    zelk_cond_t_ *prev;          // registry, towards the oldest
};
typedef zelk_cond_t_ zelk_cond_t;

// The exit handler's argument, on the waiting thread's stack for one wait.
struct zelk_cond_exit_args {
    pthread_mutex_t *mutex;  // the caller's
    zelk_cond_t *cond;
    int *result;             // the wait's result; the handler writes only failures
    int woken;               // 1 once the queue wait returned 0: a unit was taken
};

#endif  // ZELK_WAIT_COND_H
