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

// Queues a record keeps besides wait_queue for waiters a release has let go
// of (made when first needed, at most this many).
constexpr int ZELK_COND_RETIRED_QUEUES = 3;

// Who touches what:
//   blocked_count  incremented by a registering waiter holding entry_gate;
//                  changed by releases and the fold holding count_lock and
//                  entry_gate too (closed by them, or by the release in
//                  progress)
//   gone_count, unblock_count   only under count_lock
//   next, prev     only under zelk_cond_registry_lock
//   wait_queue, retired_queue[]   changed only by a release holding
//                  count_lock with the gate closed; wait_queue is read by
//                  registering waiters holding the gate, retired_queue[] by
//                  exit handlers under count_lock, or without it by a waiter
//                  that took a unit from a retired queue (its slot cannot
//                  change until that waiter has given up its place)
//   retired_unblock[]   raised by releases under count_lock, lowered by a
//                  leaving waiter, both by interlocked operations (the
//                  decrement is a waiter's last touch of the record)
//   retired_blocked[], retired_age[], retire_sequence   only under count_lock
// Invariants: while unblock_count != 0 the gate is closed. A place of a
// release is given up only by the waiter that took the unit posted for it,
// so the units in a queue plus the waiters that took one and are still
// leaving number its places: unblock_count for wait_queue, retired_unblock[i]
// for retired_queue[i]. retired_blocked[i] counts the waiters on
// retired_queue[i] not yet let go and not yet left, exactly; a retired queue
// is reused only once both its counts are 0, so it then holds no unit and no
// waiter. The waiters registered on wait_queue and not yet through
// their exit handler number blocked_count - gone_count + unblock_count.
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
    // A release that would close the gate swaps wait_queue for a drained
    // retired queue (no waiter left on it): the waiters it let go take their
    // units from the queue they slept on, the ones it did not are let go by
    // the next releases before any newer waiter, new ones register on the
    // other queue, and the gate reopens at once. Null until first needed.
    sem_t retired_queue[ZELK_COND_RETIRED_QUEUES];
    volatile LONG retired_unblock[ZELK_COND_RETIRED_QUEUES];  // places still to be given up on each
    int retired_blocked[ZELK_COND_RETIRED_QUEUES];  // waiters on each not yet let go (exact: no gone)
    unsigned retired_age[ZELK_COND_RETIRED_QUEUES];  // retire_sequence when retired: oldest first
    unsigned retire_sequence;
};
typedef zelk_cond_t_ zelk_cond_t;

// The exit handler's argument, on the waiting thread's stack for one wait.
struct zelk_cond_exit_args {
    pthread_mutex_t *mutex;  // the caller's
    zelk_cond_t *cond;
    int *result;             // the wait's result; the handler writes only failures
    int woken;               // 1 once the queue wait returned 0: a unit was taken
    sem_t queue;             // the queue this waiter registered on (wait_queue then)
    // The queue's record while this waiter's claim on it awaits its wake-up
    // (wait/sem.cpp, zelk_sem_wait_until_owned): the handler withdraws it.
    struct zelk_sem_t_ *claimed;
};

#endif  // ZELK_WAIT_COND_H
