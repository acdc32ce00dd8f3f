/*
 * The semaphore record behind every sem_t. Condition variables and barriers
 * are built on these semaphores too.
 */
#ifndef ZELK_WAIT_SEM_H
#define ZELK_WAIT_SEM_H

#include <pthread.h>

#include "core/wake.h"

// Who touches what:
//   value       only while lock is held
//   wake        the channel (core/wake.h) waiters block on: its way fixed
//               from sem_init to sem_destroy; waited on without lock
//   blocking    raised under lock by a thread that is about to block on
//               wake, or atomically by one about to spin for a unit;
//               lowered atomically once it is done with the handle (or, after
//               a spin that found a unit, with the record); sem_destroy closes
//               the handle only while it is 0
// value >= 0: units available. value < 0: minus the number of threads that
// claimed a unit they did not find and block, or are about to block, on
// wake. The channel's count is the number of wake-ups released to such
// threads and not yet taken; it starts at 0.
struct zelk_sem_t_ {
    int value;
    pthread_mutex_t lock;  // default kind, no attribute object; never held across a block
    volatile long blocking;  // threads between their claim and the end of their wait
    zelk_count_t wake;       // a Windows semaphore's count, or the word that stands for it
    zelk_spin_history spin;  // how long spins for a unit have needed (core/wake.h); a hint
};
typedef zelk_sem_t_ zelk_sem_t;

#endif  // ZELK_WAIT_SEM_H
