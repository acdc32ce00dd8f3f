// The waiter of core/wake.h: both implementations of every channel
// operation, the canceller's poke and one sleep of the cancellable wait. The
// way a channel sleeps is read from its handle (null: an address) here and
// nowhere else. No lock is taken here, and nothing here acts on a cancel.
#include "core/wake.h"

// The published address of a cancellable waiter while a canceller wakes it.
#define ZELK_POKING (reinterpret_cast<void *>(1))

namespace {

// Sleeps with WaitOnAddress while the size bytes at address equal *compare,
// at most timeout_ms: 0 when woken (maybe without cause), else the Windows
// error (ERROR_TIMEOUT when the time ran out). The caller's address_sleep is
// raised around the call when it has a record, so that a canceller that has
// suspended it can tell it is inside the system's wait.
DWORD zelk_address_sleep(zelk_thread_t *self, volatile void *address, void *compare, SIZE_T size,
                         DWORD timeout_ms) {
    if (!self && zelk_self_key)
        self = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
    // Read by pthread_cancel only while this thread is suspended: a plain
    // store, kept in order with the call by the compiler barrier.
    if (self) self->address_sleep = 1;
    __asm__ __volatile__("" ::: "memory");
    BOOL woke = zelk_os_WaitOnAddress(address, compare, size, timeout_ms);
    DWORD error = woke ? 0 : zelk_os_GetLastError();
    __asm__ __volatile__("" ::: "memory");
    if (self) self->address_sleep = 0;
    return error;
}

// The address count's take: when there is none, false with *seen the word
// as it was then, the value a sleep for the next wake-up (or poke) compares
// with.
bool zelk_word_take(zelk_count_t *count, LONG64 *seen) {
    LONG64 word = zelk_os_atomic_read64(&count->word);
    while ((word & ZELK_WAKE_COUNT_MASK) != 0) {
        // The low half is at least 1: one less borrows nothing from the high half.
        LONG64 was = zelk_os_compare_exchange64(&count->word, word - 1, word);
        if (was == word) return true;
        word = was;
    }
    *seen = word;
    return false;
}

// Withdraws the caller's published address: a canceller that has claimed it
// is waking this thread through it, and the semaphore must outlive that, so
// the caller waits (a few instructions) until the claim is given back.
void zelk_unpublish(zelk_thread_t *self, volatile void *address) {
    void *was = zelk_os_InterlockedCompareExchangePointer(&self->wait_address, nullptr,
                                                          const_cast<void *>(address));
    if (was != ZELK_POKING) return;
    int turn = 0;
    while (zelk_os_atomic_read_pointer(&self->wait_address) == ZELK_POKING) zelk_wait_for_peer(&turn);
}

}  // namespace

// ------------------------------------------------------------------ signals

int zelk_signal_init(zelk_signal_t *signal) {
    signal->flag = 0;
    signal->event = nullptr;
    if (zelk_address_waits) return 0;  // sleepers use the flag: no kernel object at all
    signal->event = zelk_os_CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return signal->event ? 0 : ENOSPC;
}

BOOL zelk_signal_close(zelk_signal_t *signal) {
    if (!signal->event) return TRUE;
    if (!zelk_os_CloseHandle(signal->event)) return FALSE;
    signal->event = nullptr;
    return TRUE;
}

BOOL zelk_signal_post(zelk_signal_t *signal) {
    if (signal->event) return zelk_os_SetEvent(signal->event);
    (void)zelk_os_InterlockedExchange(&signal->flag, 1);
    zelk_os_WakeByAddressSingle(const_cast<LONG *>(&signal->flag));
    return TRUE;
}

BOOL zelk_signal_post_queued(zelk_signal_t *signal, volatile LONG *heir_wakes) {
    if (signal->event || !heir_wakes) return zelk_signal_post(signal);
    // Its claim unchanged, the heir's sleep ends as a wake without cause does.
    zelk_os_InterlockedIncrement(heir_wakes);
    zelk_os_WakeByAddressSingle(const_cast<LONG *>(heir_wakes));
    return TRUE;
}

BOOL zelk_signal_post_heir(zelk_signal_t *signal, volatile LONG *heir_wakes) {
    if (signal->event) return zelk_os_SetEvent(signal->event);
    // Only the heir sleeps on its wake word; All, because the system may
    // still count a former heir of that slot that was woken and has not yet
    // left its wait.
    zelk_os_InterlockedIncrement(heir_wakes);
    zelk_os_WakeByAddressAll(const_cast<LONG *>(heir_wakes));
    return TRUE;
}

void zelk_signal_relay(zelk_signal_t *signal) {
    if (signal->event) (void)zelk_os_SetEvent(signal->event);
}

bool zelk_signal_wakes_cheaply(const zelk_signal_t *signal) { return signal->event == nullptr; }

DWORD zelk_signal_wait(zelk_signal_t *signal, DWORD timeout_ms) {
    if (signal->event) return zelk_os_WaitForSingleObject(signal->event, timeout_ms);
    volatile LONG *flag = &signal->flag;
    for (;;) {
        if (zelk_os_InterlockedExchange(flag, 0) == 1) return WAIT_OBJECT_0;
        if (timeout_ms == 0) return WAIT_TIMEOUT;
        LONG unsignalled = 0;
        DWORD error = zelk_address_sleep(nullptr, flag, &unsignalled, sizeof unsignalled, timeout_ms);
        if (error == ERROR_TIMEOUT) return WAIT_TIMEOUT;
        if (error != 0) return WAIT_FAILED;
        if (timeout_ms != INFINITE) {
            // Woken before the time ran out, maybe without a signal: one look,
            // then the caller works out what is left of its deadline.
            return zelk_os_InterlockedExchange(flag, 0) == 1 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
    }
}

DWORD zelk_signal_wait_heir(zelk_signal_t *signal, volatile LONG *claim, LONG heir_id,
                            volatile LONG *heir_wakes, LONG seen, DWORD timeout_ms) {
    if (signal->event) return zelk_os_WaitForSingleObject(signal->event, timeout_ms);
    if (*claim != heir_id) return WAIT_OBJECT_0;
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    LONG waiting = seen;
    DWORD error = zelk_address_sleep(nullptr, heir_wakes, &waiting, sizeof waiting, timeout_ms);
    if (error != 0 && error != ERROR_TIMEOUT) return WAIT_FAILED;
    return *claim != heir_id ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// ------------------------------------------------------------------- counts

int zelk_count_init(zelk_count_t *count) {
    count->word = 0;
    count->semaphore = nullptr;
    if (zelk_address_waits) return 0;
    count->semaphore = zelk_os_CreateSemaphoreA(nullptr, 0, SEM_VALUE_MAX, nullptr);
    return count->semaphore ? 0 : ENOSPC;
}

BOOL zelk_count_close(zelk_count_t *count) {
    if (!count->semaphore) return TRUE;
    if (!zelk_os_CloseHandle(count->semaphore)) return FALSE;
    count->semaphore = nullptr;
    return TRUE;
}

bool zelk_count_take(zelk_count_t *count) {
    if (count->semaphore)
        return zelk_os_WaitForSingleObject(count->semaphore, 0) == WAIT_OBJECT_0;
    LONG64 seen;
    return zelk_word_take(count, &seen);
}

BOOL zelk_count_release(zelk_count_t *count, LONG wakeups) {
    if (count->semaphore) return zelk_os_ReleaseSemaphore(count->semaphore, wakeups, nullptr);
    (void)zelk_os_exchange_add64(&count->word, wakeups);
    if (wakeups == 1)
        zelk_os_WakeByAddressSingle(const_cast<LONG64 *>(&count->word));
    else
        zelk_os_WakeByAddressAll(const_cast<LONG64 *>(&count->word));
    return TRUE;
}

BOOL zelk_count_release_relayed(zelk_count_t *count, LONG wakeups, LONG woken) {
    if (count->semaphore || woken >= wakeups) return zelk_count_release(count, wakeups);
    (void)zelk_os_exchange_add64(&count->word, wakeups);
    for (LONG i = 0; i < woken; i++) zelk_os_WakeByAddressSingle(const_cast<LONG64 *>(&count->word));
    return TRUE;
}

void zelk_count_wake_next(zelk_count_t *count) {
    if (count->semaphore) return;
    // The low half alone, a plain aligned load: the count is all that is
    // looked at, and the line stays shared while nothing is left.
    LONG left = *reinterpret_cast<volatile LONG *>(&count->word);
    if (left != 0) zelk_os_WakeByAddressSingle(const_cast<LONG64 *>(&count->word));
}

int zelk_count_wait(zelk_count_t *count) {
    if (count->semaphore)
        return zelk_os_WaitForSingleObject(count->semaphore, INFINITE) == WAIT_OBJECT_0 ? 0 : EINVAL;
    LONG64 seen;
    while (!zelk_word_take(count, &seen)) {
        // The whole word is compared: a wake-up released, or a poke meant for
        // another waiter, ends the sleep.
        if (zelk_address_sleep(nullptr, &count->word, &seen, sizeof seen, INFINITE) != 0)
            return EINVAL;
    }
    return 0;
}

// ---------------------------------------------------- the thread's own part

BOOL zelk_waiter_poke(zelk_thread_t *target) {
    target->cancel_event_set = 1;  // the pooled record's next thread gets it reset
    BOOL set = zelk_os_SetEvent(target->cancel_event);
    void *address = zelk_os_atomic_read_pointer(&target->wait_address);
    if (address == nullptr || address == ZELK_POKING) return set;
    // Claimed, the address stays valid: its waiter cannot leave its wait (and
    // so cannot let its semaphore be destroyed) until the claim is given back.
    if (zelk_os_InterlockedCompareExchangePointer(&target->wait_address, ZELK_POKING, address) !=
        address)
        return set;
    LONG64 volatile *word = static_cast<LONG64 volatile *>(address);
    (void)zelk_os_exchange_add64(word, ZELK_WAKE_POKE);
    zelk_os_WakeByAddressAll(const_cast<LONG64 *>(word));
    (void)zelk_os_InterlockedExchangePointer(&target->wait_address, nullptr);
    return set;
}

// The kernel way waits on the handle (or the count's semaphore) and the
// cancel event together, the cancel event first: when both are signalled the
// request is reported and the object keeps what it holds. The address way
// publishes its word's address in the record, then looks at the request,
// then sleeps comparing the whole word with the snapshot taken before that
// look; a canceller records the request, then pokes the published word:
// either this look sees the request, or the poke changes the word before or
// during the sleep. A handle or a sleep on the clock always waits the kernel way:
// the cancel event is set by every request.
zelk_woke zelk_waiter_sleep(zelk_thread_t *self, bool cancellable, const zelk_wait_for *what,
                            DWORD timeout_ms) {
    zelk_count_t *count = what->count;
    HANDLE handle = what->handle;
    if (count && !count->semaphore) {
        LONG64 seen;
        if (zelk_word_take(count, &seen)) return ZELK_WOKE_EVENT;
        if (timeout_ms == 0) return ZELK_WOKE_TIMEOUT;
        if (cancellable) {
            (void)zelk_os_InterlockedExchangePointer(&self->wait_address,
                                                     const_cast<LONG64 *>(&count->word));
            if (self->state == ZELK_STATE_CANCEL_PENDING) {
                zelk_unpublish(self, &count->word);
                return ZELK_WOKE_CANCEL;
            }
        }
        DWORD error = zelk_address_sleep(self, &count->word, &seen, sizeof seen, timeout_ms);
        if (cancellable) zelk_unpublish(self, &count->word);
        if (error == ERROR_TIMEOUT) return ZELK_WOKE_TIMEOUT;
        if (error != 0) return ZELK_WOKE_FAILED;
        if (zelk_word_take(count, &seen)) return ZELK_WOKE_EVENT;
        return cancellable && self->state == ZELK_STATE_CANCEL_PENDING ? ZELK_WOKE_CANCEL
                                                                       : ZELK_WOKE_EARLY;
    }
    if (count) handle = count->semaphore;
    if (what->clock_only) {
        // A sleep on the clock alone.
        if (!cancellable) {
            zelk_os_Sleep(timeout_ms);
            return ZELK_WOKE_TIMEOUT;
        }
        DWORD outcome = zelk_os_WaitForSingleObject(self->cancel_event, timeout_ms);
        if (outcome == WAIT_TIMEOUT) return ZELK_WOKE_TIMEOUT;
        return outcome == WAIT_OBJECT_0 ? ZELK_WOKE_CANCEL : ZELK_WOKE_FAILED;
    }
    HANDLE handles[2] = {handle, nullptr};
    DWORD count_of_handles = 1;
    DWORD object_index = WAIT_OBJECT_0;
    if (cancellable) {
        handles[0] = self->cancel_event;
        handles[1] = handle;
        count_of_handles = 2;
        object_index = WAIT_OBJECT_0 + 1;
    }
    DWORD outcome = zelk_os_WaitForMultipleObjects(count_of_handles, handles, FALSE, timeout_ms);
    if (outcome == object_index) return ZELK_WOKE_EVENT;
    if (outcome == WAIT_TIMEOUT) return ZELK_WOKE_TIMEOUT;
    if (cancellable && outcome == WAIT_OBJECT_0) return ZELK_WOKE_CANCEL;
    return ZELK_WOKE_FAILED;
}

void zelk_waiter_give_back(const zelk_wait_for *what) {
    if (what->count) (void)zelk_count_release(what->count, 1);
}
