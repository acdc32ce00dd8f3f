/*
 * The library mutex record, behind every pthread_mutex_t and every per-object
 * lock inside the library.
 */
#ifndef ZELK_LOCKS_MUTEX_H
#define ZELK_LOCKS_MUTEX_H

#include "core/internal.h"
#include "core/wake.h"

// Who touches what:
//   lock_word   any thread, only by InterlockedExchange or zelk_compare_exchange
//   hold_count, owner   written only by the thread that holds lock_word;
//               others read owner only to compare it with their own identity
//   kind                fixed from creation to destroy
//   wake                the sleepers' channel (core/wake.h): its way fixed
//               from creation to destroy, its word interlocked only
//   robust              0 for every mutex made without PTHREAD_MUTEX_ROBUST;
//               a robust mutex's state, written only by its holder
//   robust_next, robust_prev   the holder's list of robust mutexes it holds
//               (zelk_thread_t::robust_held); only the holder touches them
//   signals_owed        any thread, only by InterlockedIncrement/Decrement
//
// signals_owed keeps the record alive for an unlock that has released the
// word and still has to signal wake. It counts the contended periods
// (stretches in which the word is -1) that have begun and whose end is not
// yet complete: a thread raises it before each exchange that writes -1 and
// lowers it at once when that exchange found -1 already (no new period); the
// exchange that replaces a -1 ends the period, and lowers it when the thread
// is done with the record: a lock's exchange with 1 at once, an unlock's
// exchange with 0 after its signal. An unlock that hands the held word to
// the heir raises it too, before the grant, and lowers it after its signal.
// It is 0 whenever the word is not -1 and no lock or unlock is between those
// steps, so a destroy that holds the word waits for it to reach 0 before it
// closes the event and frees the record.
struct zelk_mutex_t_ {
    volatile LONG lock_word;  // 0 free, 1 held, -1 held and a thread may sleep on wake
    int hold_count;           // recursive: depth; error-checking: 1 while held; normal: 0
    int kind;                 // PTHREAD_MUTEX_NORMAL, _RECURSIVE or _ERRORCHECK
    pthread_t owner;          // owner-tracking kinds: the holder; record pointer null when free
    int robust;               // 0, or a zelk_robust_state
    zelk_mutex_t_ *robust_next;
    zelk_mutex_t_ *robust_prev;
    volatile LONG signals_owed;  // contended periods begun and not yet completely ended
    // The hand-off to long sleepers (src/locks/mutex.cpp, zelk_mutex_wait),
    // changed only by interlocked operations. A hand-off leaves the word -1:
    // the period goes on, held by the heir.
    //   heir      the queue of heirs: 0 when empty, else the next ticket to
    //             give in the high half and the ticket to be served next in
    //             the low half (each counted modulo 2^16)
    //   granted   the Windows thread id of the heir an unlock left the held
    //             word to, 0 for none; at most one at a time, as the word is
    //             held for it until it takes it
    //   heir_ids  ticket t's Windows thread id at t % ZELK_MUTEX_HEIRS; 0
    //             while its heir is still writing it or once an unlock has
    //             claimed it, ZELK_MUTEX_HEIR_LEFT once its heir has left
    volatile LONG heir;
    volatile LONG granted;
    // What sleepers sleep on: an auto-reset event, unsignalled at creation,
    // or the flag that stands for it.
    zelk_signal_t wake;
    // How long spins for this mutex have needed (core/wake.h); a hint, any thread.
    zelk_spin_history spin;
    volatile LONG heir_ids[32];  // ZELK_MUTEX_HEIRS
    // When the last hand-off was made (zelk_os_cycles); read and written only
    // by the holder.
    unsigned long long handed_at;
    // When ticket t's heir queued, at t % ZELK_MUTEX_HEIRS, in units of
    // 2^ZELK_MUTEX_STAMP_SHIFT cycles (modulo 2^32): written by the heir
    // before it publishes its id in heir_ids, read by the holder only after
    // it has read that id, and not rewritten until the ticket is served or
    // given back, so the holder always reads the stamp of the id it read.
    volatile LONG heir_since[32];  // ZELK_MUTEX_HEIRS
    // What the heir of ticket t sleeps on when sleepers sleep on an address,
    // at t % ZELK_MUTEX_HEIRS: a count that an unlock raises before it wakes
    // that heir (a hand-off, or a release that wakes the first heir), so
    // that a wake that comes after the heir's last look at the mutex and
    // before its sleep ends that sleep at once. Interlocked only.
    volatile LONG heir_wakes[32];  // ZELK_MUTEX_HEIRS
};
typedef zelk_mutex_t_ zelk_mutex_t;

// The bound of the spin of a contended lock: about 3-15 microseconds,
// depending on how long the processor's pause lasts; the holder of a short
// critical section releases within that, and a long one is waited for asleep.
// The mutex's history (core/wake.h) shortens it, or stops it, from what
// earlier spins needed.
constexpr int ZELK_MUTEX_SPIN_TURNS = 100;

// Sleepers that may queue for a hand-off at once (the slots of heir_ids);
// a sleeper that finds the queue full sleeps briefly and asks again.
constexpr LONG ZELK_MUTEX_HEIRS = 32;
constexpr LONG ZELK_MUTEX_HEIR_LEFT = -1;
// The unit of heir_since: 2^10 cycles (about half a microsecond); 32 bits of
// it wrap after about half an hour, far beyond any bound compared with it.
constexpr int ZELK_MUTEX_STAMP_SHIFT = 10;
static_assert(sizeof(zelk_mutex_t_::heir_ids) == ZELK_MUTEX_HEIRS * sizeof(LONG) &&
                  sizeof(zelk_mutex_t_::heir_since) == sizeof(zelk_mutex_t_::heir_ids) &&
                  sizeof(zelk_mutex_t_::heir_wakes) == sizeof(zelk_mutex_t_::heir_ids),
              "one slot, one stamp and one wake word per queued heir");
static_assert(65536 % ZELK_MUTEX_HEIRS == 0, "tickets wrap onto the same slots");

// The states of a robust mutex (locks/robust.cpp). A robust mutex is always
// of an owner-tracking kind: a robust normal mutex is made error-checking.
enum zelk_robust_state : int {
    ZELK_ROBUST_CONSISTENT = 1,
    ZELK_ROBUST_OWNER_DIED = 2,       // released by a thread that ended holding it
    ZELK_ROBUST_INCONSISTENT = 3,     // held by the thread that got EOWNERDEAD
    ZELK_ROBUST_NOT_RECOVERABLE = 4,  // unlocked while inconsistent: every lock fails
};

// Robust bookkeeping of the owner-tracking paths (locks/robust.cpp). The
// caller has just become the holder: links the mutex into its list, and
// returns 0, EOWNERDEAD (held, now inconsistent) or ENOTRECOVERABLE (released
// again).
int zelk_robust_acquired(zelk_mutex_t *record);
// The holder is about to release the word for good: unlinks the mutex, and
// an inconsistent one becomes not recoverable.
void zelk_robust_releasing(zelk_mutex_t *record);

// What a lock or try-lock that has taken an owner-tracking mutex returns:
// one load and a branch for a mutex that is not robust.
inline int zelk_mutex_acquired(zelk_mutex_t *record) {
    return record->robust ? zelk_robust_acquired(record) : 0;
}

// For a caller that made a normal mutex itself and holds its record (the
// mutex form of a spin lock): the uncontended lock, taking a free word as a
// compare-exchange from 0 to 1 would, and the uncontended unlock, of a word
// that no sleeper has marked. Each is one interlocked operation and ends where pthread_mutex_lock
// and pthread_mutex_unlock would; false leaves the word as it was, for them
// to take over.
inline bool zelk_mutex_take_free(zelk_mutex_t *record) {
    return zelk_os_take_free_word(&record->lock_word);
}
inline bool zelk_mutex_release_unmarked(zelk_mutex_t *record) {
    return zelk_compare_exchange(&record->lock_word, 0, 1) == 1;
}

// The three static initialisers (-1, -2, -3) are the three largest unsigned values.
inline bool zelk_mutex_is_sentinel(pthread_mutex_t handle) {
    return reinterpret_cast<size_t>(handle) >= static_cast<size_t>(-3);
}

// Replaces a static initialiser in *mutex with a record: 0, or an error
// number with 0 left in *mutex.
int zelk_mutex_static_init(pthread_mutex_t *mutex);

// pthread_mutex_lock for a thread just woken by a hand-off whose maker may
// still hold the mutex (a condition waiter taking it back): with more than
// one processor it first sleeps on the mutex's signal without queuing as an
// heir; with one, its sleeps as an heir look at their slot only now and then
// (locks/mutex.cpp, zelk_mutex_wait_signalled and zelk_mutex_wait).
int zelk_mutex_lock_woken(pthread_mutex_t *mutex);

#endif  // ZELK_LOCKS_MUTEX_H
