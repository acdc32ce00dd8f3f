/*
 * Mutexes: pthread_mutex_* and the lazy creation of statically initialised
 * mutexes. Every per-object lock inside the library is one of these.
 *
 * A mutex is a lock word plus an auto-reset event. The word is 0 (free),
 * 1 (held) or -1 (held, and a thread may be asleep on the event); it changes
 * only by atomic exchange or compare-exchange. An uncontended lock and unlock
 * are one atomic operation each; the event is signalled only by an unlock
 * that finds -1, so a period of contention always ends with one signal, even
 * when the last sleeper has gone. A signal nobody consumes stays stored in the
 * event and costs the next sleeper one extra turn of its loop.
 *
 * The event is the mutex's channel of the waiter (core/wake.h): an auto-reset
 * event, or a flag that stands for it, chosen when the record is made.
 * Everything said here of the event holds of both; a sleep on it may end
 * early, and the sleep loop works its timeout out afresh after every return,
 * as after a kernel timeout.
 *
 * A destroy may follow at once the unlock that let its caller in (the last
 * user of a reference-counted object frees it). An uncontended unlock touches
 * nothing after its exchange; a contended one still has to signal, and the
 * record's signals_owed (see mutex.h) keeps the destroy waiting until it has.
 *
 * A lock that finds the word held (1) and no sleeper marked spins first, when
 * more than one processor is usable: at most ZELK_MUTEX_SPIN_TURNS turns of a
 * pause and a plain read of the word, taking it with a compare-exchange when
 * it reads 0, and fewer, or none, as the mutex's spin history says
 * (core/wake.h). A -1, or the end of the turns, sends it to sleep on the event as
 * before; it never spins while threads sleep on the event, so sleepers keep
 * their turn against spinners, and on one processor it never spins at all.
 * A thread that has to sleep queues for the lock, first come first served,
 * and unlocks hand it to the queue's head, one hand-off every tenth of a
 * millisecond at most, and only to a head that has waited a quarter of a
 * millisecond since it queued, or to a condition waiter taking the mutex
 * back (zelk_mutex_wait): between hand-offs the threads that run take it as
 * it comes free, and barging cannot keep a sleeper out for long.
 *
 * The normal kind keeps no owner: any thread may unlock it. The recursive and
 * error-checking kinds record their holder's pthread_t; hold_count and owner
 * are written only by the holder while it holds the word.
 *
 * Locks: zelk_mutex_init_lock alone, around the lazy creation and around the
 * destruction of a handle that still holds a static initialiser. It is never
 * held across a wait, and nothing else is taken while it is held except the
 * allocation and event creation of the record.
 */
#include "locks/mutex.h"
#include "check/check.h"

#include <limits.h>

#include "locks/syncattr.h"
#include "core/time64.h"
#include "core/wake.h"

namespace {

inline bool zelk_owns(const zelk_mutex_t *record, pthread_t self) {
    return record->owner.record == self.record && record->owner.reuse_count == self.reuse_count;
}

// Owner-tracking kinds: takes a free word for self; false when it is held.
inline bool zelk_take_free(zelk_mutex_t *record, pthread_t self) {
    if (!zelk_os_take_free_word(&record->lock_word)) return false;
    record->hold_count = 1;
    record->owner = self;
    return true;
}

// A sleeper that finds the queue of heirs full sleeps at most this long at a
// time, so that it asks again soon.
constexpr DWORD ZELK_MUTEX_QUEUE_FULL_MS = 1;
constexpr DWORD ZELK_MUTEX_HEIR_RECHECK_MS = 5;
// A condition waiter taking its mutex back with one processor usable sleeps
// this long at a time as an heir (zelk_mutex_wait): the unlock it waits for
// hands it the word.
constexpr DWORD ZELK_MUTEX_WOKEN_RECHECK_MS = 50;
// At most one hand-off per this many cycles (about a tenth of a millisecond):
// an heir handed the lock then runs and retakes it at the speed of a barging
// thread for a while, instead of every acquisition becoming a wake-up of the
// next heir while the queue is full. With more runnable threads than
// processors that is what shares the lock out: each hand-off makes a
// sleeper one of the threads that run.
// Shorter than an heir's patience (below): only heirs kept out that long are
// handed the lock, so closer hand-offs share it out faster among many threads
// without stalling the holder of a short wait behind an heir still waking.
constexpr unsigned long long ZELK_MUTEX_HANDOFF_GAP_CYCLES = 1ull << 18;
// An heir is handed the lock only once it has waited this long since it
// queued (about a quarter of a millisecond): one that has just queued is
// mostly a thread met by a holder about to let go (a worker back from its job
// meeting the producer or another worker). Handed the word, it would keep it
// held for the whole of its own wake-up, and the holder's next lock would
// sleep behind it; released instead, the word goes to whoever runs, and the
// heir is woken to try it. Heirs kept out longer than this are served as
// before, one per gap, so a sleeper still waits a gap per heir ahead of it,
// and this bound once. Condition waiters taking their mutex back are exempt
// (zelk_heir_enqueue).
constexpr unsigned long long ZELK_MUTEX_HEIR_PATIENCE_CYCLES = 1ull << 19;

// The queue of heirs (mutex.h): tickets in the high half of `heir`, the turn
// in the low half, both modulo 2^16; the empty queue is 0, whatever the
// tickets were, so that the unlock's one read of `heir` tells it apart.
inline LONG zelk_heir_next(LONG queue) { return (queue >> 16) & 0xFFFF; }
inline LONG zelk_heir_turn(LONG queue) { return queue & 0xFFFF; }
inline LONG zelk_heir_queue(LONG next, LONG turn) {
    next &= 0xFFFF;
    turn &= 0xFFFF;
    return next == turn ? 0 : static_cast<LONG>((static_cast<ULONG>(next) << 16) | turn);
}
inline volatile LONG *zelk_heir_slot(zelk_mutex_t *record, LONG ticket) {
    return &record->heir_ids[ticket % ZELK_MUTEX_HEIRS];
}
// The clock of heir_since.
inline LONG zelk_heir_stamp(unsigned long long cycles) {
    return static_cast<LONG>(cycles >> ZELK_MUTEX_STAMP_SHIFT);
}

// Takes the next ticket for own_id and publishes the id in its slot: the
// ticket, or -1 when ZELK_MUTEX_HEIRS heirs are queued already. The turn
// only grows while tickets are out, so a full queue read stale is full.
// A `woken` heir (a condition waiter taking its mutex back) is stamped as
// having waited its patience already: the unlock it waits for hands it the
// word, as to a long sleeper, instead of waking it to race for the word with
// whoever runs.
LONG zelk_heir_enqueue(zelk_mutex_t *record, LONG own_id, bool woken) {
    for (;;) {
        LONG queue = record->heir;
        LONG next = zelk_heir_next(queue);
        LONG turn = zelk_heir_turn(queue);
        if (((next - turn) & 0xFFFF) >= ZELK_MUTEX_HEIRS) return -1;
        if (zelk_compare_exchange(&record->heir, zelk_heir_queue(next + 1, turn), queue) != queue)
            continue;
        // The slot's former ticket (next - ZELK_MUTEX_HEIRS) has been served or
        // skipped, which emptied it. The stamp goes first: a holder that
        // reads the id reads this stamp after it.
        unsigned long long since = zelk_os_cycles();
        if (woken) since -= ZELK_MUTEX_HEIR_PATIENCE_CYCLES;
        record->heir_since[next % ZELK_MUTEX_HEIRS] = zelk_heir_stamp(since);
        (void)zelk_os_InterlockedExchange(zelk_heir_slot(record, next), own_id);
        return next;
    }
}

// The holder's choice, at an unlock that finds heirs queued:
// claims the slot of the ticket whose turn it is, passes over tickets whose
// heirs have left, and moves the turn on. The id claimed (its slot index in
// *index), or 0 when the queue is empty, the last hand-off was less than
// ZELK_MUTEX_HANDOFF_GAP_CYCLES ago (counted from the heir's taking it), the
// heir at its head has not yet written its id, or it queued less than
// ZELK_MUTEX_HEIR_PATIENCE_CYCLES ago (that unlock then releases the word as
// usual, and a later one hands it over). Only the holder moves the turn and
// writes handed_at, so neither races.
__attribute__((noinline)) LONG zelk_heir_choose(zelk_mutex_t *record, LONG *index) {
    unsigned long long now_cycles = zelk_os_cycles();
    if (now_cycles - record->handed_at < ZELK_MUTEX_HANDOFF_GAP_CYCLES) return 0;
    for (;;) {
        LONG queue = record->heir;
        if (queue == 0) return 0;
        LONG turn = zelk_heir_turn(queue);
        volatile LONG *slot = zelk_heir_slot(record, turn);
        LONG id = *slot;
        if (id == 0) return 0;
        if (id != ZELK_MUTEX_HEIR_LEFT) {
            ULONG waited = static_cast<ULONG>(zelk_heir_stamp(now_cycles)) -
                           static_cast<ULONG>(record->heir_since[turn % ZELK_MUTEX_HEIRS]);
            if (waited < (ZELK_MUTEX_HEIR_PATIENCE_CYCLES >> ZELK_MUTEX_STAMP_SHIFT)) return 0;
        }
        if (zelk_compare_exchange(slot, 0, id) != id) continue;  // its heir has just left
        // Tickets may be taken meanwhile: the turn moves by compare-exchange.
        for (;;) {
            LONG now = record->heir;
            LONG moved = zelk_heir_queue(zelk_heir_next(now), turn + 1);
            if (zelk_compare_exchange(&record->heir, moved, now) == now) break;
        }
        if (id != ZELK_MUTEX_HEIR_LEFT) {
            *index = turn % ZELK_MUTEX_HEIRS;
            return id;
        }
    }
}

// An heir's leaving without a grant (it took the word itself, timed out or
// failed): true when it has left; false when an unlock claimed its slot
// first, which hands it the word. The last ticket is given back; one in the
// middle is marked left, and the unlock whose turn it is passes over it.
bool zelk_heir_leave(zelk_mutex_t *record, LONG ticket, LONG own_id) {
    volatile LONG *slot = zelk_heir_slot(record, ticket);
    if (zelk_compare_exchange(slot, ZELK_MUTEX_HEIR_LEFT, own_id) != own_id) return false;
    // Taken back from "left" to empty, the slot cannot be claimed meanwhile
    // (an unlock that reads 0 gives nothing), so the tail can shrink safely.
    if (zelk_compare_exchange(slot, 0, ZELK_MUTEX_HEIR_LEFT) != ZELK_MUTEX_HEIR_LEFT)
        return true;  // an unlock passed over it already
    LONG queue = record->heir;
    if (zelk_heir_next(queue) == ((ticket + 1) & 0xFFFF) &&
        zelk_compare_exchange(&record->heir, zelk_heir_queue(ticket, zelk_heir_turn(queue)),
                              queue) == queue)
        return true;
    (void)zelk_os_InterlockedExchange(slot, ZELK_MUTEX_HEIR_LEFT);  // not the tail: passed over later
    return true;
}

// The bounded spin of a contended lock: true once the caller holds the word
// (taken from 0 to 1, so it hides no -1), false when it should sleep. The
// owner-tracking kinds then record the caller as owner. A -1 ends it: a thread
// sleeps on the event, and the caller queues behind it.
__attribute__((noinline)) bool zelk_mutex_spin(zelk_mutex_t *record) {
    return zelk_spin_learnt(&record->spin, ZELK_MUTEX_SPIN_TURNS, [record] {
        LONG word = record->lock_word;
        if (word < 0) return ZELK_SPIN_GIVE_UP;
        if (word == 0 && zelk_compare_exchange(&record->lock_word, 1, 0) == 0)
            return ZELK_SPIN_READY;
        return ZELK_SPIN_WAIT;
    }, false);
}

// Makes a record of the given kind and stores it in *mutex; on failure *mutex
// is 0 and nothing is left allocated.
int zelk_mutex_create(pthread_mutex_t *mutex, int kind) {
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(zelk_os_calloc(1, sizeof(zelk_mutex_t)));
    if (!record) {
        *mutex = nullptr;
        return ENOMEM;
    }
    record->kind = kind;
    int error = zelk_signal_init(&record->wake);
    if (error) {
        zelk_os_free(record);
        *mutex = nullptr;
        return error;
    }
    *mutex = record;
    return 0;
}

// The opening of lock, timed lock and try-lock: creates the record of a
// static initialiser on first use, then yields the record or the error.
// Inline so that the uncontended lock stays free of calls.
inline int zelk_mutex_open(pthread_mutex_t *mutex, zelk_mutex_t **record_out) {
    if (!mutex || !*mutex) return EINVAL;
    if (zelk_mutex_is_sentinel(*mutex)) {
        int error = zelk_mutex_static_init(mutex);
        if (error) return error;
    }
    zelk_mutex_t *record = *mutex;
    if (!record) return EINVAL;
    *record_out = record;
    return 0;
}

// The exchange of the sleep loop: writes -1 so that the next unlock signals.
// The period it may begin is counted before the word says so, so that the
// unlock that ends it always finds it counted.
inline LONG zelk_mutex_mark_contended(zelk_mutex_t *record) {
    zelk_os_InterlockedIncrement(&record->signals_owed);
    LONG previous = zelk_os_InterlockedExchange(&record->lock_word, -1);
    if (previous < 0) zelk_os_InterlockedDecrement(&record->signals_owed);  // no new period
    return previous;
}

// The wake word of the first heir still waiting, whom a release without a
// hand-off wakes: heirs sleep on their own words, not on the flag. Null when
// none is queued. A hint read by the releasing thread, which signals_owed
// still keeps the record alive for.
__attribute__((noinline)) volatile LONG *zelk_heir_to_wake(zelk_mutex_t *record) {
    LONG queue = record->heir;
    if (queue == 0) return nullptr;
    LONG next = zelk_heir_next(queue);
    for (LONG ticket = zelk_heir_turn(queue); ((next - ticket) & 0xFFFF) != 0; ++ticket) {
        volatile LONG *slot = zelk_heir_slot(record, ticket & 0xFFFF);
        LONG id = *slot;
        if (id != 0 && id != ZELK_MUTEX_HEIR_LEFT) return &record->heir_wakes[ticket % ZELK_MUTEX_HEIRS];
    }
    return nullptr;
}

// The unlock's hand-off to the heir whose turn it is (zelk_heir_choose):
// what the unlock returns when it made one (0, or EINVAL when the signal
// failed); -1 when the unlock is to release the word as usual. The word stays held, now
// for the heir, and -1: a period of contention begins here when none had
// (the heir's unlock ends it). Unsignalled, the heir still finds the grant
// after its next short sleep, and may then unlock and destroy the mutex before
// this signal: the signal still to come is counted in signals_owed like the
// end of a period, so that such a destroy waits for it. A free word (an
// unlock of a normal mutex nobody holds) is left to the release, which
// refuses it.
__attribute__((noinline)) int zelk_mutex_hand_off(zelk_mutex_t *record) {
    if (record->lock_word == 0) return -1;
    LONG index = 0;
    LONG heir = zelk_heir_choose(record, &index);
    if (heir == 0) return -1;
    (void)zelk_mutex_mark_contended(record);
    zelk_os_InterlockedIncrement(&record->signals_owed);
    (void)zelk_os_InterlockedExchange(&record->granted, heir);
    BOOL signalled = zelk_signal_post_heir(&record->wake, &record->heir_wakes[index]);
    zelk_os_InterlockedDecrement(&record->signals_owed);  // the last touch of the record
    return signalled ? 0 : EINVAL;
}

// A woken thread's sleeps on the signal, before it queues as an heir: each
// at most this long, and at most this many (zelk_mutex_wait_signalled).
constexpr DWORD ZELK_MUTEX_WOKEN_SIGNAL_MS = 2;
constexpr int ZELK_MUTEX_WOKEN_SIGNALS = 4;

// The first sleeps of a woken thread (zelk_mutex_wait) with more than one
// processor usable: its holder lets go within microseconds, mostly the thread
// that woke it or another waiter woken with it. It sleeps on the signal
// without a ticket: an unlock that finds no heir queued signals it, and the
// signal is kept for a sleeper that has not yet begun to sleep. An heir
// is served in its turn instead, and an unlock's hand-off to it while it is
// still on its way to run keeps the word held for it meanwhile. Unlocks wake
// queued heirs first, so once an heir is queued it queues behind it. It
// queues too when a sleep ends without a signal, or once it has been
// signalled ZELK_MUTEX_WOKEN_SIGNALS times and found the word taken each
// time: threads that barge in cannot keep it out of the queue, where
// hand-offs bound its wait, for longer. True once it holds the word (left
// -1, as by every sleeper, so that its unlock signals).
bool zelk_mutex_wait_signalled(zelk_mutex_t *record) {
    for (int sleeps = 0;; sleeps++) {
        if (zelk_mutex_mark_contended(record) == 0) return true;
        if (record->heir != 0 || sleeps == ZELK_MUTEX_WOKEN_SIGNALS) return false;
        if (zelk_signal_wait(&record->wake, ZELK_MUTEX_WOKEN_SIGNAL_MS) != WAIT_OBJECT_0) return false;
        // An event's signal may have been a hand-off to a queued heir: pass it on.
        if (record->granted != 0) zelk_signal_relay(&record->wake);
    }
}

// The sleep loop of a contended lock: 0 once the caller holds the word, else
// ETIMEDOUT (deadline passed) or EINVAL (the wait failed). Each turn marks the
// word contended (so that the next unlock signals) and sleeps when it was
// held. Without a deadline a sleep has no limit; with one, the timeout is
// taken afresh from the deadline at each turn.
//
// The heirs: a thread about to sleep takes a ticket in the record's queue of
// heirs (first come, first served; at most ZELK_MUTEX_HEIRS at a time, and
// one that finds the queue full sleeps at most ZELK_MUTEX_QUEUE_FULL_MS and
// asks again). An unlock that finds heirs queued does not release the word
// (once ZELK_MUTEX_HANDOFF_GAP_CYCLES have passed since the last hand-off was
// taken, and the heir whose turn it is queued ZELK_MUTEX_HEIR_PATIENCE_CYCLES
// ago or more): it claims the slot of that heir, leaves the word -1, stores
// the heir's id in `granted` and signals, and that heir takes the still-held
// word from there. A younger head is woken by the release as any sleeper is
// and tries the word; it keeps its ticket and its stamp while it fails. A
// `woken` heir counts as having waited its patience from the start.
// Between hand-offs threads that run take the lock as it comes free; so a
// sleeper is passed over for at most its patience and a gap per heir ahead
// of it (and their wake-ups), and with more threads than
// processors the lock goes round the queue instead of staying with the few
// that run. An uncontended holder hands over as well: on one processor the
// heirs sleep while it runs, and the word would never read -1. Whoever else
// the signal wakes hands it on with another signal. An heir sleeps at most
// ZELK_MUTEX_HEIR_RECHECK_MS at a time and looks at its slot after each, so
// a lost signal costs it that long, never the lock.
//
// A sleeper that a hand-off has just woken (`woken`: a condition waiter
// taking its mutex back) meets a holder that will unlock soon, mostly the
// very thread that woke it. With more than one processor it first sleeps on
// the signal without a ticket (zelk_mutex_wait_signalled). With one, it
// queues at once, the unlock it waits for hands the word over and wakes it,
// and its sleeps as an heir look at the slot only every
// ZELK_MUTEX_WOKEN_RECHECK_MS: under wine a timed sleep also sets and cancels
// a kernel timer, and every such hand-off would pay for one. (The holder
// cannot run while the heir is on its way into its sleep, so the unlock's
// wake-up comes after it.)
//
// An heir that leaves (it took the word itself, timed out or failed) gives
// its ticket back (zelk_heir_leave); when an unlock has claimed it first, it
// waits the few instructions until `granted` names it and takes the lock: a
// timed lock then succeeds at its deadline rather than leave a word held for
// nobody.
int zelk_mutex_wait(zelk_mutex_t *record, const zelk_deadline *deadline, bool woken) {
    if (woken && zelk_spin_turns != 0 && !deadline && zelk_mutex_wait_signalled(record)) return 0;
    LONG own_id = 0;
    LONG ticket = -1;  // this thread's place in the queue of heirs, while it has one
    bool handed = false;
    int result;
    for (;;) {
        // Read before the looks below, so that a wake meant for this heir
        // after them changes what its sleep compares.
        LONG wakes_seen = ticket >= 0 ? record->heir_wakes[ticket % ZELK_MUTEX_HEIRS] : 0;
        if (ticket >= 0 && *zelk_heir_slot(record, ticket) != own_id) {
            ticket = -1;  // claimed by an unlock: the word is this thread's
            handed = true;
            break;
        }
        if (zelk_mutex_mark_contended(record) == 0) {
            result = 0;
            break;
        }
        DWORD deadline_ms = deadline ? zelk_deadline_ms(deadline) : INFINITE;
        DWORD timeout_ms = deadline_ms;
        if (ticket < 0) {
            if (own_id == 0) own_id = static_cast<LONG>(zelk_os_GetCurrentThreadId());
            ticket = zelk_heir_enqueue(record, own_id, woken);
            // An unlock that read no heir just before may release the word
            // now and signal the flag, which an heir does not sleep on: the
            // word is tried once more first.
            if (ticket >= 0) continue;
            if (timeout_ms > ZELK_MUTEX_QUEUE_FULL_MS) timeout_ms = ZELK_MUTEX_QUEUE_FULL_MS;
        } else {
            DWORD recheck_ms =
                woken && zelk_spin_turns == 0 ? ZELK_MUTEX_WOKEN_RECHECK_MS : ZELK_MUTEX_HEIR_RECHECK_MS;
            if (timeout_ms > recheck_ms) timeout_ms = recheck_ms;
        }
        DWORD woke = ticket >= 0
                         ? zelk_signal_wait_heir(&record->wake, zelk_heir_slot(record, ticket), own_id,
                                                 &record->heir_wakes[ticket % ZELK_MUTEX_HEIRS],
                                                 wakes_seen, timeout_ms)
                         : zelk_signal_wait(&record->wake, timeout_ms);
        if (woke == WAIT_OBJECT_0) {
            LONG granted = record->granted;
            // A hand-off meant for another sleeper: wake the next one (a
            // flag's heir is woken on its slot, and nobody relays).
            if (granted != 0 && granted != own_id) zelk_signal_relay(&record->wake);
            continue;
        }
        if (woke == WAIT_TIMEOUT && timeout_ms < deadline_ms) continue;  // a short sleep
        // A timeout that came before the deadline by its clock goes round
        // again: the word is tried, and the sleep is for the rest.
        if (woke == WAIT_TIMEOUT && deadline && deadline_ms != 0 && zelk_deadline_ms(deadline) != 0)
            continue;
        result = woke == WAIT_TIMEOUT && deadline ? ETIMEDOUT : EINVAL;
        break;
    }
    if (ticket >= 0 && !zelk_heir_leave(record, ticket, own_id)) handed = true;
    if (handed) {
        // Chosen by an unlock, which holds the word for this thread: it only
        // has to store the id (and then signal), unless it was preempted in
        // between.
        int turn = 0;
        while (record->granted != own_id) zelk_wait_for_peer(&turn);
        (void)zelk_os_InterlockedExchange(&record->granted, 0);
        // The gap to the next hand-off counts from here, not from the grant:
        // when the heir is slow to wake (more runnable threads than
        // processors), the lock still runs freely for a gap between two.
        record->handed_at = zelk_os_cycles();
        result = 0;
    }
    return result;
}

// The holder's own relock of an owner-tracking mutex.
inline int zelk_mutex_relock(zelk_mutex_t *record) {
    if (record->kind != PTHREAD_MUTEX_RECURSIVE) return EDEADLK;
    if (record->hold_count == INT_MAX) return EAGAIN;
    record->hold_count += 1;
    return 0;
}

// A normal mutex's lock whose exchange with 1 found it held (`previous`).
__attribute__((noinline)) int zelk_mutex_acquire_held(zelk_mutex_t *record, LONG previous,
                                                      const zelk_deadline *deadline, bool woken) {
    // The exchange with 1 hid a -1: that period is over (the loop below
    // begins another), and nothing of it is left to signal.
    if (previous < 0) zelk_os_InterlockedDecrement(&record->signals_owed);
    // A 1 hid nothing: nobody sleeps yet, and a spin may see the release.
    else if (zelk_mutex_spin(record)) return 0;
    // Writing -1 back before sleeping keeps the next unlock signalling.
    return zelk_mutex_wait(record, deadline, woken);
}

// An owner-tracking mutex's lock, whole: the path of every case that the
// call-free one in zelk_mutex_acquire does not finish.
__attribute__((noinline)) int zelk_mutex_acquire_owner(zelk_mutex_t *record,
                                                       const zelk_deadline *deadline, bool woken) {
    // Identity first: a caller with none could never be told from a free owner.
    pthread_t self = zelk_self();
    if (!self.record) return ENOMEM;
    // The holder's own relock is told by owner alone, without touching the
    // word: only the holder writes its identity there, and clears it before
    // it releases the word, so a match means the caller holds the mutex.
    if (zelk_owns(record, self)) return zelk_mutex_relock(record);
    if (zelk_take_free(record, self)) return zelk_mutex_acquired(record);
    if (record->lock_word > 0 && zelk_mutex_spin(record)) {
        record->hold_count = 1;
        record->owner = self;
        return zelk_mutex_acquired(record);
    }
    int error = zelk_mutex_wait(record, deadline, woken);
    if (error) return error;
    record->hold_count = 1;
    record->owner = self;
    return zelk_mutex_acquired(record);
}

// Lock and timed lock; a null deadline waits without limit. `woken` as for
// zelk_mutex_wait. The uncontended lock, the holder's relock and the first
// lock of a free owner-tracking mutex by a thread whose record the self slot
// holds make no call; every other case goes on out of line, so that these
// save no registers.
int zelk_mutex_acquire(pthread_mutex_t *mutex, const zelk_deadline *deadline, bool woken = false);

// The first lock of a static initialiser: makes its record, then locks.
__attribute__((noinline)) int zelk_mutex_acquire_first(pthread_mutex_t *mutex,
                                                       const zelk_deadline *deadline, bool woken) {
    int error = zelk_mutex_static_init(mutex);
    if (error) return error;
    if (!*mutex) return EINVAL;
    return zelk_mutex_acquire(mutex, deadline, woken);
}

int zelk_mutex_acquire(pthread_mutex_t *mutex, const zelk_deadline *deadline, bool woken) {
    if (!mutex || !*mutex) return EINVAL;
    if (zelk_mutex_is_sentinel(*mutex)) return zelk_mutex_acquire_first(mutex, deadline, woken);
    zelk_mutex_t *record = *mutex;

    if (record->kind == PTHREAD_MUTEX_NORMAL) {
        LONG previous = zelk_os_InterlockedExchange(&record->lock_word, 1);
        if (previous == 0) return 0;
        return zelk_mutex_acquire_held(record, previous, deadline, woken);
    }

    zelk_thread_t *own = zelk_self_known();
    if (own && own->self.record) {
        if (zelk_owns(record, own->self)) return zelk_mutex_relock(record);
        if (zelk_take_free(record, own->self)) return zelk_mutex_acquired(record);
    }
    return zelk_mutex_acquire_owner(record, deadline, woken);
}

// Try-lock. Destroy takes the word with robust_rules false: it only proves
// that nobody holds the mutex, whatever state a robust one is in.
int zelk_mutex_try(pthread_mutex_t *mutex, bool robust_rules) {
    zelk_mutex_t *record;
    int result = zelk_mutex_open(mutex, &record);
    if (result) return result;

    if (record->kind == PTHREAD_MUTEX_NORMAL)
        return zelk_compare_exchange(&record->lock_word, 1, 0) == 0 ? 0 : EBUSY;

    pthread_t self = zelk_self();
    if (!self.record) return ENOMEM;
    // The holder is told by owner alone, as in the lock. An error-checking
    // mutex held by the caller is merely busy here.
    if (zelk_owns(record, self)) {
        if (record->kind != PTHREAD_MUTEX_RECURSIVE) return EBUSY;
        if (record->hold_count == INT_MAX) return EAGAIN;
        record->hold_count += 1;
        return 0;
    }
    if (zelk_take_free(record, self)) return robust_rules ? zelk_mutex_acquired(record) : 0;
    return EBUSY;
}

// Timed and clock locks: the deadline is checked before anything else. A
// null abstime is refused by the clock lock; the timed lock keeps waiting
// without limit for it, as it always has.
int zelk_mutex_timed(pthread_mutex_t *mutex, int clock, const zelk_timespec *abstime,
                     bool null_waits) {
    if (!abstime && null_waits) return zelk_mutex_acquire(mutex, nullptr);
    zelk_deadline deadline;
    int error = zelk_deadline_read(&deadline, clock, abstime);
    if (error) return error;
    return zelk_mutex_acquire(mutex, &deadline);
}

// The unlock's release of the word, once the holder's own bookkeeping is
// done. `heir` is 0 but while sleepers queue for a hand-off. It is read
// before the exchange and is a hint: the hand-off decides under its own
// steps. (A plain read of the word just before the exchange on it made every
// uncontended unlock about a tenth slower.) The contended cases go on out of
// line, so that the uncontended unlock saves no registers.
int zelk_mutex_release_queued(zelk_mutex_t *record);
int zelk_mutex_release_signal(zelk_mutex_t *record);

// Once the word is 0 another thread may take the mutex, destroy it and free
// the record: an uncontended release touches nothing after the exchange,
// and a contended one is still counted in signals_owed, which keeps a
// destroy waiting until this thread has signalled.
inline int zelk_mutex_release_word(zelk_mutex_t *record) {
    LONG previous = zelk_os_InterlockedExchange(&record->lock_word, 0);
    if (previous == 0) return EPERM;  // only the normal kind gets here unheld
    if (previous > 0) return 0;
    return zelk_mutex_release_signal(record);
}

inline int zelk_mutex_release(zelk_mutex_t *record) {
    if (record->heir != 0) return zelk_mutex_release_queued(record);
    return zelk_mutex_release_word(record);
}

// A release with heirs queued: a hand-off to the heir whose turn it is, or
// the usual release.
__attribute__((noinline)) int zelk_mutex_release_queued(zelk_mutex_t *record) {
    int handed = zelk_mutex_hand_off(record);
    if (handed >= 0) return handed;
    return zelk_mutex_release_word(record);
}

// The end of a contended period: wakes a sleeper (the first heir, or the
// flag's).
__attribute__((noinline)) int zelk_mutex_release_signal(zelk_mutex_t *record) {
    BOOL signalled = zelk_signal_post_queued(&record->wake, zelk_heir_to_wake(record));
    zelk_os_InterlockedDecrement(&record->signals_owed);  // the last touch of the record
    return signalled ? 0 : EINVAL;
}

// A robust mutex's last unlock by its holder.
__attribute__((noinline)) int zelk_mutex_unlock_robust(zelk_mutex_t *record) {
    zelk_robust_releasing(record);
    record->owner.record = nullptr;
    return zelk_mutex_release(record);
}

// The unlock of an owner-tracking mutex by `self`.
inline int zelk_mutex_unlock_by(zelk_mutex_t *record, pthread_t self) {
    if (!self.record || !zelk_owns(record, self)) return EPERM;
    if (record->kind == PTHREAD_MUTEX_RECURSIVE) {
        record->hold_count -= 1;
        if (record->hold_count != 0) return 0;
    }
    if (record->robust) return zelk_mutex_unlock_robust(record);
    // Cleared before the word is released: once the word is 0 the next
    // holder may write owner.
    record->owner.record = nullptr;
    return zelk_mutex_release(record);
}

// The same for a caller whose record the self slot does not hold.
__attribute__((noinline)) int zelk_mutex_unlock_owner(zelk_mutex_t *record) {
    return zelk_mutex_unlock_by(record, zelk_self());
}
}  // namespace

int zelk_mutex_static_init(pthread_mutex_t *mutex) {
    int result = 0;
    zelk_os_EnterCriticalSection(&zelk_mutex_init_lock);
    // Another thread may have made the record, or destroyed the handle,
    // between the caller's look and ours.
    pthread_mutex_t handle = *mutex;
    if (handle == PTHREAD_MUTEX_INITIALIZER) {
        result = zelk_mutex_create(mutex, PTHREAD_MUTEX_NORMAL);
    } else if (handle == ZELK_RECURSIVE_MUTEX_INITIALIZER) {
        result = pthread_mutex_init(mutex, &zelk_recursive_mutexattr);
    } else if (handle == ZELK_ERRORCHECK_MUTEX_INITIALIZER) {
        result = pthread_mutex_init(mutex, &zelk_errorcheck_mutexattr);
    } else if (!handle) {
        result = EINVAL;
    }
    zelk_os_LeaveCriticalSection(&zelk_mutex_init_lock);
    return result;
}

// pthread_mutex_lock for a thread that a hand-off has just woken (a
// condition waiter taking its mutex back): the same lock, seen by the
// checker as one, whose sleeps wait for an unlock to wake them.
int zelk_mutex_lock_woken(pthread_mutex_t *mutex) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_BLOCK, mutex,
                             zelk_mutex_acquire(mutex, nullptr, true));
}

extern "C" {

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    if (!mutex) return EINVAL;
    int kind = PTHREAD_MUTEX_NORMAL;
    bool robust = false;
    if (attr && *attr) {
        if ((*attr)->pshared == PTHREAD_PROCESS_SHARED) return ENOSYS;
        kind = (*attr)->kind;
        robust = (*attr)->robust == PTHREAD_MUTEX_ROBUST;
    }
    // A robust mutex must know its holder, which the normal kind never records.
    if (robust && kind == PTHREAD_MUTEX_NORMAL) kind = PTHREAD_MUTEX_ERRORCHECK;
    int result = zelk_mutex_create(mutex, kind);
    if (result == 0 && robust) (*mutex)->robust = ZELK_ROBUST_CONSISTENT;
    return ZELK_CHECKED_CREATED(ZELK_CHECK_MUTEX, mutex, result);
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_BLOCK, mutex,
                             zelk_mutex_acquire(mutex, nullptr));
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mutex,
                             zelk_mutex_timed(mutex, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int pthread_mutex_trylock(pthread_mutex_t *mutex) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TRY, mutex,
                             zelk_mutex_try(mutex, true));
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    ZELK_CHECK_UNLOCK(ZELK_CHECK_MUTEX, mutex);
    // A static initialiser has never been locked, so it cannot be unlocked.
    if (!mutex || !*mutex || zelk_mutex_is_sentinel(*mutex)) return EINVAL;
    zelk_mutex_t *record = *mutex;

    if (record->kind != PTHREAD_MUTEX_NORMAL) {
        zelk_thread_t *own = zelk_self_known();
        if (!own) return zelk_mutex_unlock_owner(record);
        return zelk_mutex_unlock_by(record, own->self);
    }
    return zelk_mutex_release(record);
}

int pthread_mutex_destroy(pthread_mutex_t *mutex) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_MUTEX, mutex);
    if (!mutex || !*mutex) return EINVAL;

    if (zelk_mutex_is_sentinel(*mutex)) {
        int result;
        zelk_os_EnterCriticalSection(&zelk_mutex_init_lock);
        if (zelk_mutex_is_sentinel(*mutex)) {
            *mutex = nullptr;
            result = 0;
        } else {
            // Made into a record meanwhile (in use), or destroyed meanwhile.
            result = *mutex ? EBUSY : EINVAL;
        }
        zelk_os_LeaveCriticalSection(&zelk_mutex_init_lock);
        return result;
    }

    // Taking the mutex proves that nobody holds it. The private copy keeps
    // the record reachable after the caller's handle has been cleared.
    pthread_mutex_t copy = *mutex;
    zelk_mutex_t *record = copy;
    int error = zelk_mutex_try(&copy, false);
    if (error) return error;
    if (record->kind == PTHREAD_MUTEX_RECURSIVE && record->hold_count != 1) {
        record->hold_count -= 1;  // the caller already held it: undo our try-lock
        return EBUSY;
    }

    // An unlock that released the word before the try-lock took it may still
    // be about to signal the event. While the word is held here nobody else
    // can begin a period; one that does is a thread locking the mutex now:
    // the mutex is in use.
    while (record->signals_owed != 0) {
        if (record->lock_word < 0) {
            (void)pthread_mutex_unlock(&copy);
            return EBUSY;
        }
        zelk_os_Sleep(0);
    }

    // From here other threads see 0 and get EINVAL.
    *mutex = nullptr;
    error = pthread_mutex_unlock(&copy);
    if (error) {
        *mutex = copy;
        return error;
    }
    if (!zelk_signal_close(&record->wake)) {
        *mutex = copy;
        return EINVAL;
    }
    zelk_os_free(record);
    return 0;
}

// ------------------------------------- the 16-byte layout and clock locks

int __pthread_mutex_timedlock64(pthread_mutex_t *mutex, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mutex,
                             zelk_mutex_timed(mutex, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock_id,
                            const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mutex,
                             zelk_mutex_timed(mutex, clock_id, zelk_widen(abstime, &wide), false));
}

int __pthread_mutex_clocklock64(pthread_mutex_t *mutex, clockid_t clock_id,
                                const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_MUTEX, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_TIMED, mutex,
                             zelk_mutex_timed(mutex, clock_id, zelk_widen(abstime, &wide), false));
}

}  // extern "C"

int zelk_mutex_lock_until(pthread_mutex_t *mutex, const zelk_deadline *deadline) {
    return zelk_mutex_acquire(mutex, deadline);
}
