/*
 * The semaphore record behind every sem_t. Condition variables and barriers
 * are built on these semaphores too.
 */
#ifndef ZELK_WAIT_SEM_H
#define ZELK_WAIT_SEM_H

#include <pthread.h>

// Who touches what:
//   value       only while lock is held
//   sem_handle  fixed from sem_init to sem_destroy; waited on without lock
//   blocking    raised under lock by a thread that is about to block on
//               sem_handle, or atomically by one about to spin for a unit;
//               lowered atomically once it is done with the handle (or, after
//               a spin that found a unit, with the record); sem_destroy closes
//               the handle only while it is 0
// value >= 0: units available. value < 0: minus the number of threads that
// claimed a unit they did not find and block, or are about to block, on
// sem_handle. The Windows semaphore's count is the number of wake-ups
// released to such threads and not yet taken; it starts at 0.
struct zelk_sem_t_ {
    int value;
    pthread_mutex_t lock;  // default kind, no attribute object; never held across a block
    void *sem_handle;      // Windows semaphore, initial count 0, maximum SEM_VALUE_MAX;
                           // null: the record sleeps on wake_count instead
    volatile long blocking;  // threads between their claim and the end of their wait
    // A semaphore made while zelk_address_waits was set has no sem_handle:
    // its low half stands for the Windows semaphore's count, its high half
    // is the cancellers' poke sequence (core/wake.h). Interlocked only.
    alignas(8) volatile long long wake_count;
};
typedef zelk_sem_t_ zelk_sem_t;

#endif  // ZELK_WAIT_SEM_H
