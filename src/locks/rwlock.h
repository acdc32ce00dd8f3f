/*
 * The read-write lock record, shared by src/locks/rwlock.cpp and its
 * white-box tests.
 */
#ifndef ZELK_LOCKS_RWLOCK_H
#define ZELK_LOCKS_RWLOCK_H

#include "core/internal.h"

constexpr unsigned ZELK_RWLOCK_VALID = 0xFACADE2;

// The lock word, `state`: the readers inside, counted in units of
// ZELK_RWLOCK_READER in bits 2-31, and two flags in bits 0 and 1 that only a
// writer (or destroy) sets. Readers add and subtract ZELK_RWLOCK_READER, which
// never changes the flags, whatever the count does.
//   ZELK_RWLOCK_WRITER    a writer holds the lock or waits for the readers
//                         inside: new readers queue on access_lock instead
//   ZELK_RWLOCK_DRAINING  that writer still waits for readers; cleared, under
//                         completion_lock, by the reader whose release leaves
//                         no reader inside
constexpr LONG ZELK_RWLOCK_WRITER = 1;
constexpr LONG ZELK_RWLOCK_DRAINING = 2;
constexpr LONG ZELK_RWLOCK_FLAGS = ZELK_RWLOCK_WRITER | ZELK_RWLOCK_DRAINING;
constexpr LONG ZELK_RWLOCK_READER = 4;
// At most this many read holds at once; one more reader gets EAGAIN. Far
// below the count's 2^30, so that readers adding themselves and backing out
// again at the limit cannot carry the count round.
constexpr unsigned long ZELK_RWLOCK_MAX_READERS = 1ul << 28;

inline unsigned long zelk_rwlock_readers(LONG state) {
    return static_cast<unsigned long>(static_cast<ULONG>(state) / ZELK_RWLOCK_READER);
}

// Allocated zero-filled by pthread_rwlock_init. Who changes what:
//   state           readers: interlocked add and subtract of
//                   ZELK_RWLOCK_READER only; WRITER and DRAINING: set by the
//                   writer holding access_lock (compare-exchange); DRAINING
//                   cleared by compare-exchange under completion_lock;
//                   WRITER cleared by the writer before it lets go of
//                   access_lock
//   writer_count    1 while a writer holds the lock (after its drain), else
//                   0; written by that writer only, read without a lock by
//                   unlock to tell a writer's release from a reader's
// While a reader holds access_lock no WRITER flag can appear, so a reader
// that took it counts itself in with one add.
struct zelk_rwlock_t_ {
    volatile LONG state;
    volatile LONG writer_count;
    pthread_mutex_t access_lock;      // writers, and readers that found a writer
    pthread_mutex_t completion_lock;  // the end of a drain: the draining writer waits with it
    pthread_cond_t readers_done;      // the draining writer waits on it with completion_lock
    volatile unsigned marker;         // ZELK_RWLOCK_VALID while usable
};
typedef zelk_rwlock_t_ zelk_rwlock_t;

int zelk_rwlock_static_init(pthread_rwlock_t *rwlock);
void zelk_rwlock_drain_undo(void *record);

#endif  // ZELK_LOCKS_RWLOCK_H
