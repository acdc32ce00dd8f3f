/*
 * The second way to sleep: words that stand in for the two private kernel
 * objects the library hands waiters over with, slept on with WaitOnAddress.
 * Under wine a kernel-object wait or signal is a round trip to the wine
 * server; an address wait is not (and on Windows it needs no handle).
 *
 * Each stands for exactly the object it replaces, so every protocol built on
 * the object (the mutex's signals_owed, the semaphore's blocking count and
 * unit conservation) holds unchanged:
 *   - a flag for the mutex's auto-reset event: 0 or 1. Signal: exchange with
 *     1, wake one sleeper. Wait: an exchange with 0 that finds 1 has taken the
 *     signal; otherwise sleep while the word is 0.
 *   - a count for the semaphore's Windows semaphore: the low half of a 64-bit
 *     word holds the wake-ups released and not yet taken; the high half is a
 *     sequence that a canceller advances to wake a cancellable waiter (its
 *     "poke", cancel/wait.cpp). Release n: add n, wake one (n == 1) or all.
 *     Wait: a compare-exchange of a count above 0 with one less takes a
 *     wake-up; otherwise sleep while the whole word is unchanged.
 * WaitOnAddress may return early or without cause: every sleeper looks at its
 * word again after each return and works its timeout out afresh.
 *
 * A record chooses its kind at creation (zelk_address_waits then) and keeps
 * it: its kernel handle is null exactly when it sleeps on an address.
 *
 * While a thread is inside WaitOnAddress, Windows (and wine) keep a queue
 * entry for it on its stack and may hold a lock of their own: redirecting such
 * a thread into an asynchronous cancel would leave both behind. A thread with
 * a record therefore raises its address_sleep around the call, and
 * pthread_cancel delivers an asynchronous request to it as a deferred one and
 * wakes it; the sleeper acts on it as soon as it is back (zelk_address_sleep).
 */
#ifndef ZELK_CORE_WAKE_H
#define ZELK_CORE_WAKE_H

#include "core/internal.h"

// The published address of a cancellable waiter while a canceller wakes it.
#define ZELK_POKING (reinterpret_cast<void *>(1))

constexpr LONG64 ZELK_WAKE_COUNT_MASK = 0xFFFFFFFFll;
constexpr LONG64 ZELK_WAKE_POKE = 1ll << 32;

// Sleeps with WaitOnAddress on `size` bytes at address while they equal
// *compare, at most timeout_ms, with the caller's address_sleep raised; then
// acts on an asynchronous cancel that came meanwhile. A cancellable wait
// passes its record as `self` and acts on the request itself; the others pass
// null (the record, if any, is looked up without making one). 0 when
// woken, else the Windows error (ERROR_TIMEOUT when the time ran out).
DWORD zelk_address_sleep(zelk_thread_t *self, volatile void *address, void *compare, SIZE_T size,
                        DWORD timeout_ms);

// ------------------------------------------------------------------ flags

inline void zelk_flag_signal(volatile LONG *flag) {
    (void)zelk_os_InterlockedExchange(flag, 1);
    zelk_os_WakeByAddressSingle(const_cast<LONG *>(flag));
}

// WaitForSingleObject on the flag: WAIT_OBJECT_0 (the signal taken),
// WAIT_TIMEOUT or WAIT_FAILED. A finite wait sleeps once and may report a
// timeout early: its callers recompute their deadline after every timeout.
DWORD zelk_flag_wait(volatile LONG *flag, DWORD timeout_ms);

// ----------------------------------------------------------------- counts

// Takes one wake-up if one is there; never sleeps. When there is none it
// returns false with *seen the word as it was then: the value a sleep for
// the next wake-up (or poke) compares with.
bool zelk_count_take(LONG64 volatile *count, LONG64 *seen);

// The zero-timeout wait: takes one wake-up if one is there.
inline bool zelk_count_take(LONG64 volatile *count) {
    LONG64 seen;
    return zelk_count_take(count, &seen);
}

inline void zelk_count_release(LONG64 volatile *count, LONG wakeups) {
    (void)zelk_os_exchange_add64(count, wakeups);
    if (wakeups == 1)
        zelk_os_WakeByAddressSingle(const_cast<LONG64 *>(count));
    else
        zelk_os_WakeByAddressAll(const_cast<LONG64 *>(count));
}

// Waits without limit, not a cancellation point, for a wake-up and takes it:
// 0, or EINVAL when a sleep failed.
int zelk_count_wait(LONG64 volatile *count);

// The cancellable wait for a wake-up (cancel/wait.cpp), the address form of
// zelk_cancelable_wait_until: 0 with the wake-up taken, ETIMEDOUT, or EINVAL
// (a failed sleep). A cancel acted on does not return.
int zelk_cancelable_count_wait(LONG64 volatile *count, const zelk_deadline *deadline,
                               DWORD first_ms);

// The canceller's side: wakes the target if it sleeps in a cancellable
// address wait. Called after the request is recorded and the cancel event set.
void zelk_poke_waiter(zelk_thread_t *target);

#endif  // ZELK_CORE_WAKE_H
