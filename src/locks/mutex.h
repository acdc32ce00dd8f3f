/*
 * The library mutex record, behind every pthread_mutex_t and every per-object
 * lock inside the library.
 */
#ifndef ZELK_LOCKS_MUTEX_H
#define ZELK_LOCKS_MUTEX_H

#include "core/internal.h"

// Who touches what:
//   lock_word   any thread, only by InterlockedExchange or zelk_compare_exchange
//   hold_count, owner   written only by the thread that holds lock_word;
//               others read owner only to compare it with their own identity
//   kind, wake_event    fixed from creation to destroy
struct zelk_mutex_t_ {
    volatile LONG lock_word;  // 0 free, 1 held, -1 held and a thread may sleep on wake_event
    int hold_count;           // recursive: depth; error-checking: 1 while held; normal: 0
    int kind;                 // PTHREAD_MUTEX_NORMAL, _RECURSIVE or _ERRORCHECK
    pthread_t owner;          // owner-tracking kinds: the holder; record pointer null when free
    HANDLE wake_event;        // auto-reset, non-signalled at creation
};
typedef zelk_mutex_t_ zelk_mutex_t;

// The three static initialisers (-1, -2, -3) are the three largest unsigned values.
inline bool zelk_mutex_is_sentinel(pthread_mutex_t handle) {
    return reinterpret_cast<size_t>(handle) >= static_cast<size_t>(-3);
}

// Replaces a static initialiser in *mutex with a record: 0, or an error
// number with 0 left in *mutex.
int zelk_mutex_static_init(pthread_mutex_t *mutex);

#endif  // ZELK_LOCKS_MUTEX_H
