/*
 * The list-based queue lock behind pthread_once, shared by src/locks/once.cpp
 * and its white-box tests.
 */
#ifndef ZELK_LOCKS_ONCE_H
#define ZELK_LOCKS_ONCE_H

#include "core/internal.h"

// A flag word: 0 not set and nobody sleeps on it; ZELK_FLAG_SET set; any other
// value is the handle of the auto-reset event on which the flag's one waiter
// sleeps (setting the flag then signals the event and leaves the word alone).
constexpr LONG ZELK_FLAG_SET = -1;

// One waiter's place in the queue. Owned by the thread that acquires with it
// (a local of the waiting call); it stays at one address from the acquire
// until the release has returned. Each flag is set at most once per acquire.
struct zelk_queue_node_t {
    void *volatile *queue_lock;            // the lock word this node queues on
    zelk_queue_node_t *volatile successor;  // stored by the successor, read atomically
    volatile LONG turn_flag;                // set by the predecessor's release
    volatile LONG linked_flag;              // set by the successor once it has linked
};

void zelk_queue_lock_acquire(void *volatile *lock, zelk_queue_node_t *node);
void zelk_queue_lock_release(zelk_queue_node_t *node);
void zelk_flag_set(volatile LONG *flag);
void zelk_flag_wait(volatile LONG *flag);
void zelk_once_unwind_release(void *node);

#endif  // ZELK_LOCKS_ONCE_H
