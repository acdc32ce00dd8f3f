/*
 * The barrier record behind every pthread_barrier_t.
 */
#ifndef ZELK_WAIT_BARRIER_H
#define ZELK_WAIT_BARRIER_H

#include <pthread.h>

// Who touches what:
//   remaining   InterlockedDecrement by every arrival; one plain store by the
//               last arrival of a cycle, after every arrival has been counted
//   phase       read without a lock; written only by the last arrival, before
//               it releases the others
//   departing   raised by the last arrival of a cycle, by the number of the
//               others, before it releases them; lowered atomically by each
//               of them as its last touch of the record
//   initial_count, pshared, phase_sems   fixed from init to destroy
struct zelk_barrier_t_ {
    volatile long remaining;  // arrivals still expected in this cycle
    unsigned initial_count;
    volatile long phase;      // 0 or 1: which semaphore this cycle uses
    int pshared;
    sem_t phase_sems[2];      // both made with value 0
    volatile long departing;  // released threads that have not yet left the record
};
typedef zelk_barrier_t_ zelk_barrier_t;

#endif  // ZELK_WAIT_BARRIER_H
