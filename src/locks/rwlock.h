/*
 * The read-write lock record, shared by src/locks/rwlock.cpp and its
 * white-box tests.
 */
#ifndef ZELK_LOCKS_RWLOCK_H
#define ZELK_LOCKS_RWLOCK_H

#include "core/internal.h"

constexpr unsigned ZELK_RWLOCK_VALID = 0xFACADE2;
// reader_count is folded (released_count subtracted from it) when it reaches
// this, so that neither counter passes the largest signed 32-bit value.
constexpr LONG ZELK_RWLOCK_FOLD_LIMIT = 0x7FFFFFFF;

// Allocated zero-filled by pthread_rwlock_init. Who guards what:
//   reader_count    access_lock (and completion_lock too for folds and writers)
//   released_count  completion_lock
//   writer_count    both locks; read without a lock by unlock to tell a
//                   writer's release from a reader's
// With no writer inside or waiting, reader_count - released_count readers
// hold the lock. While a writer holds it both counters are 0 and
// writer_count is 1; while a writer drains, released_count is minus the
// number of readers it still waits for.
struct zelk_rwlock_t_ {
    pthread_mutex_t access_lock;      // taken first; held by a writer for its whole hold
    pthread_mutex_t completion_lock;  // taken by finishing readers; held by the writer
    pthread_cond_t readers_done;      // the draining writer waits on it with completion_lock
    volatile LONG reader_count;
    volatile LONG writer_count;
    volatile LONG released_count;
    volatile unsigned marker;         // ZELK_RWLOCK_VALID while usable
};
typedef zelk_rwlock_t_ zelk_rwlock_t;

int zelk_rwlock_static_init(pthread_rwlock_t *rwlock);
void zelk_rwlock_drain_undo(void *record);

#endif  // ZELK_LOCKS_RWLOCK_H
