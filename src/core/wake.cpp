// The address waits of core/wake.h: the sleep itself, the flag's wait, the
// count's take and plain wait, and the canceller's poke. No lock is taken
// here; pthread_testcancel (after a sleep that an asynchronous request came
// into) takes the caller's own cancel_lock.
#include "core/wake.h"

DWORD zelk_address_sleep(zelk_thread_t *self, volatile void *address, void *compare, SIZE_T size,
                         DWORD timeout_ms) {
    // A cancellable wait passes its record and looks at the request itself,
    // once it has withdrawn its published address.
    bool act_on_async = self == nullptr;
    if (!self && zelk_self_key)
        self = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
    // Read by pthread_cancel only while this thread is suspended: a plain
    // store, kept in order with the call by the compiler barrier.
    if (self) self->address_sleep = 1;
    __asm__ __volatile__("" ::: "memory");
    BOOL woke = zelk_os_WaitOnAddress(address, compare, size, timeout_ms);
    DWORD error = woke ? 0 : zelk_os_GetLastError();
    __asm__ __volatile__("" ::: "memory");
    if (self) {
        self->address_sleep = 0;
        // An asynchronous request that met this thread asleep was recorded as
        // a deferred one: with asynchronous cancellation on, it acts now, as
        // the redirected thread would have on leaving a kernel wait.
        if (act_on_async && self->state == ZELK_STATE_CANCEL_PENDING &&
            self->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS &&
            self->cancel_state == PTHREAD_CANCEL_ENABLE)
            pthread_testcancel();
    }
    return error;
}

DWORD zelk_flag_wait(volatile LONG *flag, DWORD timeout_ms) {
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

bool zelk_count_take(LONG64 volatile *count, LONG64 *seen) {
    LONG64 word = zelk_os_atomic_read64(count);
    while ((word & ZELK_WAKE_COUNT_MASK) != 0) {
        // The low half is at least 1: one less borrows nothing from the high half.
        LONG64 was = zelk_os_compare_exchange64(count, word - 1, word);
        if (was == word) return true;
        word = was;
    }
    *seen = word;
    return false;
}

int zelk_count_wait(LONG64 volatile *count) {
    LONG64 seen;
    while (!zelk_count_take(count, &seen)) {
        // The whole word is compared: a wake-up released, or a poke meant for
        // another waiter, ends the sleep.
        if (zelk_address_sleep(nullptr, count, &seen, sizeof seen, INFINITE) != 0) return EINVAL;
    }
    return 0;
}

void zelk_poke_waiter(zelk_thread_t *target) {
    void *address = zelk_os_atomic_read_pointer(&target->wait_address);
    if (address == nullptr || address == ZELK_POKING) return;
    // Claimed, the address stays valid: its waiter cannot leave its wait (and
    // so cannot let its semaphore be destroyed) until the claim is given back.
    if (zelk_os_InterlockedCompareExchangePointer(&target->wait_address, ZELK_POKING, address) !=
        address)
        return;
    LONG64 volatile *count = static_cast<LONG64 volatile *>(address);
    (void)zelk_os_exchange_add64(count, ZELK_WAKE_POKE);
    zelk_os_WakeByAddressAll(const_cast<LONG64 *>(count));
    (void)zelk_os_InterlockedExchangePointer(&target->wait_address, nullptr);
}
