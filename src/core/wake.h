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
    alignas(8) volatile LONG64 word;  // interlocked only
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
// The signal of a mutex's hand-off to its heir (locks/mutex.cpp). An event's
// signal goes to a thread already asleep on it, and whoever it wakes passes
// it on (zelk_signal_relay) until the heir has it. A flag's may be taken by a
// thread on its way to sleep, even by the one passing it on, which would then
// pass it to itself for as long as the heir does not run: the heir is woken
// directly instead, with every other sleeper (they sleep again), and nobody
// relays a flag's signal.
BOOL zelk_signal_post_heir(zelk_signal_t *signal);
void zelk_signal_relay(zelk_signal_t *signal);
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
