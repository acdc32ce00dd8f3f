/*
 * The spin-lock record, shared by src/locks/spin.cpp and its white-box tests.
 */
#ifndef ZELK_LOCKS_SPIN_H
#define ZELK_LOCKS_SPIN_H

#include "core/internal.h"

// spin_state values. The spinning form moves between FREE and HELD, and to
// DESTROYED only from FREE, just before the record is freed. The mutex form
// stays BY_MUTEX for its whole life: its mutex holds the lock state.
enum zelk_spin_state : LONG {
    ZELK_SPIN_DESTROYED = 0,
    ZELK_SPIN_FREE = 1,
    ZELK_SPIN_HELD = 2,
    ZELK_SPIN_BY_MUTEX = 3,
};

// Allocated zero-filled; the handle pthread_spinlock_t points to it.
struct zelk_spinlock_t_ {
    volatile LONG spin_state;  // changed only by compare-exchange once published
    pthread_mutex_t mutex;     // mutex form only: a normal mutex carrying the lock;
                               // null in the spinning form, which it tells apart
    // Spinning form: waiters that have waited past their patience. While it is
    // not 0, a free word may be taken only by one of them, so a thread that
    // releases and retakes at once cannot keep a waiter out for long. Changed
    // only by interlocked increment and decrement; each waiter undoes its own.
    volatile LONG starving;
};
typedef zelk_spinlock_t_ zelk_spinlock_t;

int zelk_spin_static_init(pthread_spinlock_t *lock);

#endif  // ZELK_LOCKS_SPIN_H
