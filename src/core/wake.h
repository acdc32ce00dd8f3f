/*
 * The waiter: the one door through which every sleep of the library goes.
 *
 * Two ways to sleep exist, chosen once per process at attach
 * (zelk_address_waits; the testing build may change it between tests):
 * kernel objects (events, semaphores, WaitForMultipleObjects) and words slept
 * on with WaitOnAddress. Under wine a kernel-object wait or signal is a round
 * trip to the wine server; an address wait is not. No primitive asks which
 * way it sleeps: it talks only to the interface below, whose every routine
 * has one implementation per way. An object's channel is made with the way
 * of the moment and keeps it (its handle is null exactly when it sleeps on
 * an address); only this file and wake.cpp look at that.
 *
 * The waiter has three parts:
 *   - an object's channel, what the sleepers of one object sleep on and are
 *     handed wake-ups through: zelk_signal_t stands for an auto-reset event
 *     (the mutex's), zelk_count_t for a Windows semaphore's count (the
 *     semaphore's). Each stands for exactly the kernel object it replaces,
 *     so every protocol built on the object holds unchanged.
 *   - the thread's own part (fields of zelk_thread_t): its cancel event, the
 *     word of the cancellable address wait it sleeps in (wait_address) and
 *     whether it is inside the system's wait (address_sleep). A canceller
 *     reaches a sleeper of either way through one call, zelk_waiter_poke.
 *   - the one cancellable wait (cancel/wait.cpp), built on both.
 *
 * Nothing here acts on a cancel request: the lowest sleep only sleeps. The
 * cancellable wait acts on requests, in one place, and an asynchronous
 * request that meets a thread inside the library waits until the thread
 * leaves it (zelk_library_leave).
 *
 * WaitOnAddress may return early or without cause: every sleeper looks at its
 * word again after each return and works its timeout out afresh.
 */
#ifndef ZELK_CORE_WAKE_H
#define ZELK_CORE_WAKE_H

#include "core/internal.h"

// ------------------------------------------------- an object's channels

// An auto-reset event, or a flag (0 or 1) that stands for it. Signal:
// exchange with 1, wake one sleeper. Wait: an exchange with 0 that finds 1
// has taken the signal; otherwise sleep while the word is 0.
struct zelk_signal_t {
    HANDLE event;        // auto-reset, unsignalled at creation; null: the flag
    volatile LONG flag;  // interlocked only
};

// A Windows semaphore (initial count 0, maximum SEM_VALUE_MAX), or a 64-bit
// word whose low half stands for its count (wake-ups released and not yet
// taken) and whose high half is a sequence that a canceller advances to wake
// a cancellable sleeper (its poke). Release n: add n, wake one (n == 1) or
// all. Take: a compare-exchange of a count above 0 with one less; otherwise
// sleep while the whole word is unchanged.
struct zelk_count_t {
    HANDLE semaphore;              // null: the word
    alignas(8) volatile LONG64 word;  // interlocked only; zelk_count_wake_next reads its low half
};

constexpr LONG64 ZELK_WAKE_COUNT_MASK = 0xFFFFFFFFll;
constexpr LONG64 ZELK_WAKE_POKE = 1ll << 32;

// Makes the channel the way the process sleeps now: 0, or ENOSPC when its
// kernel object cannot be made. Close: TRUE, or FALSE when the object could
// not be closed (the channel is then left as it was).
int zelk_signal_init(zelk_signal_t *signal);
BOOL zelk_signal_close(zelk_signal_t *signal);
int zelk_count_init(zelk_count_t *count);
BOOL zelk_count_close(zelk_count_t *count);

// The handles a pooled record keeps for a channel (testing build counts).
inline long zelk_signal_handles(const zelk_signal_t *signal) { return signal->event ? 1 : 0; }

// Signals one sleeper (or the next one to come): FALSE when it failed.
BOOL zelk_signal_post(zelk_signal_t *signal);
// The same for a mutex with heirs queued (locks/mutex.cpp): on a flag, the
// heir whose wake word is `heir_wakes` is woken instead, when one is given,
// and looks at the mutex again; an event wakes whoever sleeps on it, heirs
// included.
BOOL zelk_signal_post_queued(zelk_signal_t *signal, volatile LONG *heir_wakes);
// The signal of a mutex's hand-off to its heir (locks/mutex.cpp), once the
// unlock has claimed the heir's slot and stored the heir's id in the
// record's `granted`. An event's signal goes to a thread already asleep on
// it, and whoever it wakes passes it on (zelk_signal_relay) until the heir
// has it. A flag's heir sleeps on its wake word (zelk_signal_wait_heir), and
// is woken there alone: the other sleepers sleep on, and nobody relays a
// flag's signal.
BOOL zelk_signal_post_heir(zelk_signal_t *signal, volatile LONG *heir_wakes);
void zelk_signal_relay(zelk_signal_t *signal);
// The heir's sleep: as zelk_signal_wait on an event; on a flag, a sleep on
// its wake word while that still reads `seen`, which the heir read before it
// last looked at its slot and at the lock word: both wakes above change the
// word before they wake it, so one that comes between the heir's look and
// its sleep ends the sleep at once instead of being lost. WAIT_OBJECT_0 once
// *claim no longer holds heir_id, else WAIT_TIMEOUT (maybe early, as after a
// release's wake: the heir looks at the word again).
DWORD zelk_signal_wait_heir(zelk_signal_t *signal, volatile LONG *claim, LONG heir_id,
                            volatile LONG *heir_wakes, LONG seen, DWORD timeout_ms);
// WaitForSingleObject on the channel: WAIT_OBJECT_0 (the signal taken),
// WAIT_TIMEOUT or WAIT_FAILED. A finite wait sleeps once and may report a
// timeout early: its callers recompute their deadline after every timeout.
DWORD zelk_signal_wait(zelk_signal_t *signal, DWORD timeout_ms);
// True when waking a sleeper costs no kernel round trip (the flag): the
// long spin before a short-held lock then does not pay (locks/rwlock.cpp).
bool zelk_signal_wakes_cheaply(const zelk_signal_t *signal);

// Takes one released wake-up if there is one; never sleeps.
bool zelk_count_take(zelk_count_t *count);
// Releases wakeups (at least 1): FALSE when it failed.
BOOL zelk_count_release(zelk_count_t *count, LONG wakeups);
// Waits without limit, not a cancellation point, for a wake-up and takes it:
// 0, or EINVAL when a sleep failed.
int zelk_count_wait(zelk_count_t *count);
// A relayed release (a condition variable's broadcast): releases `wakeups`
// wake-ups but wakes at most `woken` sleepers now. A word's other sleepers
// sleep on; every thread that takes one of these wake-ups calls
// zelk_count_wake_next, which wakes one more while the word still holds
// wake-ups, so that about `woken` of them are awake at a time instead of all.
// A Windows semaphore's release wakes as many as it releases, and its
// zelk_count_wake_next does nothing. FALSE when the release failed.
BOOL zelk_count_release_relayed(zelk_count_t *count, LONG wakeups, LONG woken);
void zelk_count_wake_next(zelk_count_t *count);

// ------------------------------------------------ spinning before a sleep
//
// A thread about to sleep on an object may first watch it for a bounded
// number of turns of `pause`: a hand-off that comes meanwhile then costs
// neither side a sleep or a wake-up. That is a bet on the awaited thread
// running on another processor, and each object keeps the history of its
// bets, so that a bet that keeps losing is no longer made (as glibc's
// adaptive mutex and WebKit's parking lot do):
//   - a spin that sees what it waits for after n turns raises the object's
//     estimate to 4n + ZELK_SPIN_MARGIN_TURNS at once, or lowers it by a
//     1/ZELK_SPIN_DECAY share of the way to that: spins last a few times as long
//     as this object's slower hand-offs take, room for their spread, and a run
//     of quick hand-offs shortens them only slowly;
//   - a spin that runs out takes a quarter off it; below ZELK_SPIN_FLOOR_TURNS
//     the object stops spinning and its waiters sleep at once. That is also what happens
//     when the awaited thread is not on a processor (more runnable threads than
//     processors): its hand-offs never come within a spin.
//   - a stopped object spins a probe of a quarter of the bound once in
//     ZELK_SPIN_PROBE_EVERY waits, so that a return of quick hand-offs is seen;
//     each probe that fails doubles the waits until the next one, up to
//     ZELK_SPIN_PROBE_EVERY << ZELK_SPIN_PROBE_LEVELS. Where the awaited thread
//     keeps missing its spins for want of a processor, the probes would
//     otherwise be the one spinning left, and take that much from the threads
//     that could run (a probe is a few hundred pauses, a sleeping hand-off a
//     few tens of microseconds); a probe that wins starts spinning again at once.
// At most ZELK_SPINNERS_PER_OBJECT threads spin on one object, and at most
// zelk_spinners_allowed in the process; the others sleep at once (a mutex's
// short spin is bounded otherwise: it ends as soon as a thread sleeps).
// Nobody spins when one processor is usable (zelk_spin_turns 0).
//
// The history is a hint: read and written with plain loads and stores of
// aligned words, without a lock. A lost update costs one spin too long or too
// short, never a hand-off. Every caller does what the spin saw with its usual
// locked step afterwards.
struct zelk_spin_history {
    // > 0: turns a spin may make; 0: nothing learnt yet (a fresh, zeroed
    // record: the spin makes its full bound); < 0: stopped, -1 - v, where v
    // holds the probes failed in a row (capped) above ZELK_SPIN_PROBE_SHIFT
    // and the waits since the last probe below it.
    volatile LONG estimate;
    volatile LONG spinners;  // threads spinning on the object; interlocked only
};

constexpr LONG ZELK_SPIN_MARGIN_TURNS = 64;
constexpr LONG ZELK_SPIN_FLOOR_TURNS = 32;
constexpr LONG ZELK_SPIN_PROBE_EVERY = 16;
constexpr LONG ZELK_SPIN_PROBE_LEVELS = 5;  // at most 512 waits between two probes
constexpr int ZELK_SPIN_PROBE_SHIFT = 16;   // splits a stopped estimate (below)
constexpr LONG ZELK_SPIN_DECAY = 32;
constexpr LONG ZELK_SPINNERS_PER_OBJECT = 2;

// What a spin's look at the object found.
enum zelk_spin_look {
    ZELK_SPIN_WAIT,     // nothing yet: go on spinning
    ZELK_SPIN_READY,    // what was waited for is there (or taken)
    ZELK_SPIN_GIVE_UP,  // spinning cannot win now (a sleeper queued first): stop, learn nothing
};

// A stopped estimate after `failed` probes failed in a row, no wait counted yet.
static inline LONG zelk_spin_stopped(LONG failed) {
    if (failed > ZELK_SPIN_PROBE_LEVELS) failed = ZELK_SPIN_PROBE_LEVELS;
    return -1 - (failed << ZELK_SPIN_PROBE_SHIFT);
}

// The turns a spin on this object may make now, 0 for none.
static inline LONG zelk_spin_limit(zelk_spin_history *history, LONG bound) {
    if (bound <= 0 || zelk_spin_turns == 0) return 0;
    LONG estimate = history->estimate;
    if (estimate == 0) return bound;
    if (estimate > 0) return estimate < bound ? estimate : bound;
    LONG stopped = -1 - estimate;
    LONG failed = stopped >> ZELK_SPIN_PROBE_SHIFT;
    LONG waited = stopped & ((1 << ZELK_SPIN_PROBE_SHIFT) - 1);
    if (waited + 1 < (ZELK_SPIN_PROBE_EVERY << failed)) {
        history->estimate = estimate - 1;
        return 0;
    }
    history->estimate = zelk_spin_stopped(failed);
    LONG probe = bound / 4;  // long enough to see a hand-off that has become quick
    return probe < ZELK_SPIN_FLOOR_TURNS ? bound : probe;
}

// Learns from one spin of `limit` turns that saw what it waited for at turn
// `used` (won), or never. A probe that fails leaves the object stopped.
static inline void zelk_spin_learn(zelk_spin_history *history, LONG limit, LONG used, bool won,
                            LONG bound) {
    LONG estimate = history->estimate;
    if (!won) {
        if (estimate < 0) {
            // A failed probe: the next one comes twice as many waits later.
            history->estimate = zelk_spin_stopped(((-1 - estimate) >> ZELK_SPIN_PROBE_SHIFT) + 1);
            return;
        }
        LONG shrunk = limit - limit / 4;
        history->estimate = shrunk < ZELK_SPIN_FLOOR_TURNS ? zelk_spin_stopped(0) : shrunk;
        return;
    }
    if (estimate <= 0) estimate = limit;
    LONG target = 4 * used + ZELK_SPIN_MARGIN_TURNS;
    if (target > bound) target = bound;
    if (target >= estimate)
        estimate = target;
    else
        estimate -= (estimate - target) / ZELK_SPIN_DECAY;
    history->estimate = estimate < ZELK_SPIN_FLOOR_TURNS ? ZELK_SPIN_FLOOR_TURNS : estimate;
}

// Spins on an object with the given history, at most `bound` turns, looking
// with look() after each pause; true when it found ZELK_SPIN_READY. Nothing
// is spun, and false returned at once, when the history or the number of
// spinners says no. A spin whose look gives up as soon as any thread sleeps
// on the object (a mutex's own short spin) passes counted false: its spinners
// are bounded by that, and it saves the two counts' interlocked steps on the
// lock's own cache line at every contended lock.
// One spin of at most `limit` turns, learnt from: true when look() found
// the awaited state.
template <typename Look>
static inline bool zelk_spin_once(zelk_spin_history *history, LONG bound, LONG limit, Look look) {
    zelk_spin_look seen = ZELK_SPIN_WAIT;
    LONG turn = 0;
    while (turn < limit) {
        ++turn;
        zelk_os_pause();
        seen = look();
        if (seen != ZELK_SPIN_WAIT) break;
    }
    if (seen != ZELK_SPIN_GIVE_UP)
        zelk_spin_learn(history, limit, turn, seen == ZELK_SPIN_READY, bound);
    return seen == ZELK_SPIN_READY;
}

template <typename Look>
static inline bool zelk_spin_learnt(zelk_spin_history *history, LONG bound, Look look,
                                    bool counted = true) {
    LONG limit = zelk_spin_limit(history, bound);
    if (limit == 0) return false;
    if (!counted) return zelk_spin_once(history, bound, limit, look);
    bool won = false;
    if (zelk_os_InterlockedIncrement(&history->spinners) <= ZELK_SPINNERS_PER_OBJECT) {
        if (zelk_os_InterlockedIncrement(&zelk_spinners) <= zelk_spinners_allowed)
            won = zelk_spin_once(history, bound, limit, look);
        (void)zelk_os_InterlockedDecrement(&zelk_spinners);
    }
    (void)zelk_os_InterlockedDecrement(&history->spinners);
    return won;
}

// ------------------------------------------------ the thread's own part

// The canceller's side, called with the target's cancel_lock held once the
// request is recorded: sets the target's cancel event, which ends a kernel
// wait, and wakes it when it sleeps in a cancellable address wait. The
// same call for every kind of sleeper (and for a thread that sleeps not at
// all). FALSE when the event could not be set.
BOOL zelk_waiter_poke(zelk_thread_t *target);

// What one sleep of a cancellable wait came to.
enum zelk_woke {
    ZELK_WOKE_EVENT,    // what was waited for happened (a count's wake-up is taken)
    ZELK_WOKE_CANCEL,   // the cancel event, or a poke: look at the request
    ZELK_WOKE_EARLY,    // an address sleep ended without either: look again
    ZELK_WOKE_TIMEOUT,  // the timeout ran out
    ZELK_WOKE_FAILED,
};

// What a cancellable wait waits for: a handle (any, even an invalid one:
// the system reports it), an object's count, or nothing but the clock.
struct zelk_wait_for {
    HANDLE handle;
    zelk_count_t *count;  // null but for a count
    bool clock_only;
};

// One sleep of the cancellable wait, for the caller itself; with
// cancellable, the caller's cancel event (or poke) ends it too. Looks at a
// count first.
zelk_woke zelk_waiter_sleep(zelk_thread_t *self, bool cancellable, const zelk_wait_for *what,
                            DWORD timeout_ms);

// Gives back what a ZELK_WOKE_EVENT took, when the object can take it back:
// a count's wake-up is released again; a handle keeps what it gave.
void zelk_waiter_give_back(const zelk_wait_for *what);

// ------------------------------------------- the one cancellable wait

// cancel/wait.cpp: waits for the handle, or for a wake-up of the count (then
// taken), or for the deadline alone; first_ms is the first
// timeout (INFINITE without a deadline), the deadline's distance afresh after
// each early end. 0, ETIMEDOUT, or EINVAL (a failed wait). A request acted on
// does not return. zelk_cancelable_wait and zelk_cancelable_wait_until
// (core/internal.h) are its handle forms.
int zelk_wait_cancellable(const zelk_wait_for *what, const zelk_deadline *deadline,
                          DWORD first_ms);
int zelk_cancelable_count_wait(zelk_count_t *count, const zelk_deadline *deadline, DWORD first_ms);

#endif  // ZELK_CORE_WAKE_H
