/*
 * Bounded spinning before a sleep, for the waits of the waiting primitives
 * and the locks they take on the way.
 *
 * A hand-off between two threads that both run costs a few hundred
 * nanoseconds in memory, but a sleep and the wake-up that ends it cost a
 * kernel call each (under wine, a round trip to its server for a kernel
 * object). So a thread that is about to sleep first watches the word it waits
 * for, for at most zelk_spin_turns turns of `pause`, and sleeps only when
 * nothing changed. zelk_spin_turns is 0 when one processor is usable: there
 * the thread being waited for cannot run while this one spins. How long a
 * spin may last on each object is learnt by the object's spin history
 * (core/wake.h): these waits spin about as long as the object's hand-offs
 * have taken, and not at all where they keep coming too late.
 *
 * Spinning only reads; it never takes anything. What it saw is acted on by the
 * usual locked step afterwards, so every invariant stays with that step.
 */
#ifndef ZELK_WAIT_SPIN_H
#define ZELK_WAIT_SPIN_H

#include "core/internal.h"
#include "core/wake.h"
#include "locks/mutex.h"

// Spins until ready() is true or the object's spin runs out (at most `turns`
// turns); true when it became true.
template <typename Ready>
static inline bool zelk_spin_until(zelk_spin_history *history, Ready ready, LONG turns = zelk_spin_turns) {
    return zelk_spin_learnt(history, turns,
                            [&ready] { return ready() ? ZELK_SPIN_READY : ZELK_SPIN_WAIT; });
}

// pthread_mutex_lock, after a bounded spin for the mutex to come free when it
// is held. The spin reads the lock word and tries only when it looks free, so
// that spinners do not pull the word's cache line away from its holder.
// Only EBUSY sends it on to the lock: every other answer of the try is the
// answer of the lock too, and EOWNERDEAD comes with the mutex taken (a robust
// mutex whose holder ended), so locking it again would deadlock or fail.
// With `woken` (a condition waiter taking its mutex back after a hand-off)
// the lock is zelk_mutex_lock_woken.
static inline int zelk_lock_spinning(pthread_mutex_t *mutex, bool woken = false) {
    if (zelk_spin_turns != 0 && mutex != nullptr && *mutex != nullptr &&
        !zelk_mutex_is_sentinel(*mutex)) {
        zelk_mutex_t *record = *mutex;
        if (record->lock_word != 0 &&
            zelk_spin_until(&record->spin, [record] { return record->lock_word == 0; })) {
            int tried = pthread_mutex_trylock(mutex);
            if (tried != EBUSY) return tried;
        }
    }
    return woken ? zelk_mutex_lock_woken(mutex) : pthread_mutex_lock(mutex);
}

// A lock whose holders keep it for a few instructions (a read-write lock's
// access lock): spinning for it first saves most sleeps on kernel objects when
// more than one processor is usable. A mutex whose sleepers sleep on a word
// wakes cheaply (core/wake.h); there the long spin only has waiters pulling
// the lock's line from each other, and the mutex's own short spin does better.
static inline int zelk_lock_short_held(pthread_mutex_t *mutex) {
    if (mutex != nullptr && *mutex != nullptr && !zelk_mutex_is_sentinel(*mutex) &&
        zelk_signal_wakes_cheaply(&(*mutex)->wake))
        return pthread_mutex_lock(mutex);
    return zelk_lock_spinning(mutex);
}

#endif  // ZELK_WAIT_SPIN_H
