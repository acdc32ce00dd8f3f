/*
 * Condition variables: init, destroy, wait, timed wait, signal, broadcast,
 * the static initialiser, the registry of every live record and the
 * clock-change handler that broadcasts all of them.
 *
 * A record is library semaphores (the wait queue, the entry gate and, made
 * when first needed, up to ZELK_COND_RETIRED_QUEUES retired queues), one
 * library mutex (count_lock) and counters. The entry gate admits registering
 * waiters one at a time. A release that lets go of only some of the waiters
 * closes the gate for as long as the waiters it let go are leaving, so a
 * thread that starts to wait during it waits at the gate and cannot take that
 * release's units. A release that lets go of every registered waiter (every
 * broadcast, and a signal with one waiter) instead retires their queue:
 * they take their units from it and leave without count_lock, new waiters
 * register on a drained queue that will hold none of those units, and the
 * gate reopens before the release returns, so a thread that waits again at
 * once (holding the caller's mutex) neither waits at the gate nor keeps the
 * woken ones off the mutex meanwhile.
 * Waiters that leave without a unit are counted as gone and subtracted in
 * bulk by the next release (or at ZELK_COND_GONE_LIMIT).
 *
 * Lock order:
 *   zelk_cond_init_lock  before zelk_cond_registry_lock (lazy init calls init)
 *   zelk_cond_registry_lock  before everything of a record (destroy, clock change)
 *   count_lock  before entry_gate (releases and the fold close the gate holding it)
 *   count_lock  before wait_queue's own lock (releases post, leaving waiters
 *               take back a spare unit, both holding count_lock)
 * Destroy holds the gate and only tries count_lock; it waits (yielding) for
 * the waiters let go on a retired queue to leave. Registering waiters take
 * the gate alone; a leaving waiter reopens it after releasing count_lock.
 *
 * Hand-offs: the gate and the queue are library semaphores, whose waits spin
 * for a bounded time before they sleep when more than one processor is usable
 * (wait/sem.cpp), and count_lock and the caller's mutex are taken the same way
 * (wait/spin.h). A signaller that waits again at once after a release that
 * kept the gate closed meets that gate; its spin lets the woken waiter reopen
 * it without a kernel call on either side. A release that lets go of a whole
 * queue relays its wake-ups (ZELK_COND_AWAKE): it wakes three waiters, and every
 * waiter that leaves the queue wakes the next while the queue holds wake-ups,
 * before it gives up its place and meets the caller's mutex.
 */
#include "core/internal.h"
#include "check/check.h"
#include "locks/syncattr.h"
#include "cancel/cancel.h"
#include "wait/cond.h"
#include "wait/sem.h"
#include "wait/spin.h"
#include "core/time64.h"

zelk_cond_t_ *zelk_cond_registry_head = nullptr;
zelk_cond_t_ *zelk_cond_registry_tail = nullptr;

namespace {

inline bool zelk_cond_is_static(pthread_cond_t handle) { return handle == PTHREAD_COND_INITIALIZER; }

inline int zelk_first_error(int first, int second, int third) {
    return first != 0 ? first : second != 0 ? second : third;
}

int zelk_cond_static_init(pthread_cond_t *cond) {
    int result;
    zelk_os_EnterCriticalSection(&zelk_cond_init_lock);
    if (zelk_cond_is_static(*cond)) {
        result = pthread_cond_init(cond, nullptr);
    } else {
        result = *cond == nullptr ? EINVAL : 0;
    }
    zelk_os_LeaveCriticalSection(&zelk_cond_init_lock);
    return result;
}

// The retired slot of the queue a waiter registered on, or -1 while that
// queue is still wait_queue. Under count_lock.
int zelk_cond_slot_of(zelk_cond_t *record, sem_t queue) {
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_queue[i] == queue) return i;
    }
    return -1;
}

// A release that lets go of every waiter of a queue (every broadcast, and a
// signal with one waiter) wakes this many of them; each one that leaves wakes
// the next (zelk_sem_post_relayed). Woken all at once, the waiters would meet
// the caller's mutex together, and all but the first would sleep on it again
// and be woken one by one by each unlock; relayed, they come to it a few at a
// time, each chain of wake-ups a wake-up's latency apart, and mostly find it
// free or about to be (the mutex's short spin covers that). Three chains, not
// one or two: the latency of a wake-up is many times the hold of the mutex by
// a waiter that waits again at once, so fewer leave the mutex idle between
// arrivals. Every waiter blocked at the release is still let go by it: its
// unit and wake-up are posted at once, so a timed-out or cancelled one takes
// them as before.
constexpr int ZELK_COND_AWAKE = 3;

// Takes the caller's mutex again at the end of a wait. The thread that woke
// this one often still holds it, or another waiter woken with it does; with
// more than one processor a short spin saves sleeping on it. A sleep on it
// waits for the holder's unlock, which wakes this thread
// (zelk_mutex_lock_woken): with more than one processor it sleeps on the
// mutex's signal rather than as a queued heir, so that neither an unlock's
// wake-up just before its sleep nor a hand-off while it is on its way to run
// leaves the mutex idle; with one, it sleeps as an heir that the unlock hands
// the mutex to, not cut short by the mutex's patience (a timed sleep costs a
// timer as well). With one processor, after a broadcast (others let go with
// this waiter are still leaving, crowd true), the holder and the others ahead
// cannot run while this thread does: one yield first lets them get through
// the mutex instead of each of them sleeping on it in turn.
int zelk_cond_relock(pthread_mutex_t *mutex, bool crowd) {
    if (crowd && zelk_spin_turns == 0 && mutex != nullptr && *mutex != nullptr &&
        !zelk_mutex_is_sentinel(*mutex) && (*mutex)->lock_word != 0) {
        zelk_os_Sleep(0);
    }
    return zelk_lock_spinning(mutex, true);
}

// The exit handler: runs on every way out of a wait, popped or unwound.
void zelk_cond_waiter_exit(void *argument) {
    zelk_cond_exit_args *args = static_cast<zelk_cond_exit_args *>(argument);
    zelk_cond_t *record = args->cond;
    int error;

    // Cancelled while its queue wait was open: the claim goes first, as the
    // semaphore's own handler would have withdrawn it.
    zelk_sem_wait_abandoned(&args->claimed);

    // The relay of a release that let go of every waiter on a queue: every
    // waiter that leaves wakes the next sleeper while its queue still holds
    // wake-ups, before it meets the mutex (a no-op when nothing is left).
    // Its queue lives at least as long as its place or its count as blocked.
    zelk_sem_wake_next(&args->queue);

    // A waiter woken on a retired queue has nothing left to settle but its
    // place, and gives it up without count_lock: a release posts under
    // count_lock, so a waiter woken by it would often meet count_lock still
    // held. It finds its queue in the slot the release named before posting;
    // a waiter woken on wait_queue finds it in no slot, as that queue cannot
    // be retired while the release that woke it is in progress.
    if (args->woken) {
        for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
            if (__atomic_load_n(&record->retired_queue[i], __ATOMIC_ACQUIRE) == args->queue) {
                // The last touch of the record.
                bool crowd = zelk_os_InterlockedDecrement(&record->retired_unblock[i]) != 0;
                error = zelk_cond_relock(args->mutex, crowd);
                if (error != 0) *args->result = error;
                return;
            }
        }
    }
    error = zelk_lock_spinning(&record->count_lock);
    if (error != 0) {
        *args->result = error;
        return;
    }
    int slot = zelk_cond_slot_of(record, args->queue);
    bool current = slot < 0;
    // A waiter that did not take a unit from its queue takes a spare one if
    // there is one (posts are made under count_lock, so none is in flight).
    // A unit in the queue is always one posted for a place of a release: the
    // waiter that takes it holds that place, woken or not. Left in the
    // queue, it would wake a thread that registers later.
    bool took_unit = args->woken || sem_trywait(&args->queue) == 0;
    bool reopen = false;
    if (took_unit && *args->result == ETIMEDOUT) *args->result = 0;  // released after all
    // A waiter being cancelled (no result, no unit of its own wait) that
    // took a unit may have taken a signal meant for the waiters still
    // blocked on its queue: it passes the signal on, as glibc's waiters do.
    // Its place goes to one of them with the unit, posted again: the
    // release then lets go of one more waiter, and this one leaves with
    // nothing. With nobody left to let go, it gives up its place.
    bool cancelled = !args->woken && *args->result == 0;
    if (cancelled && took_unit) {
        int *still_blocked = current ? nullptr : &record->retired_blocked[slot];
        bool others = current ? record->blocked_count > record->gone_count : *still_blocked > 0;
        if (others && sem_post(&args->queue) == 0) {
            if (current) {
                record->blocked_count--;
            } else {
                (*still_blocked)--;
            }
            error = pthread_mutex_unlock(&record->count_lock);
            if (error != 0) *args->result = error;
            error = zelk_cond_relock(args->mutex, false);
            if (error != 0) *args->result = error;
            return;
        }
    }
    bool give_place = !current && took_unit;
    if (!current) {
        // On a queue since retired. With a unit, the waiter holds a place,
        // given up once count_lock is let go (below), so that a destroy that
        // sees every place given up finds count_lock free. Without one it was
        // not let go, and leaves the waiters still to be let go there.
        if (!took_unit) record->retired_blocked[slot]--;
    } else if (took_unit) {
        // Places and the units posted for them match one to one: a place is
        // given up only by the waiter that took its unit, so that a woken
        // waiter always finds its own place and a place never outlives its
        // unit. The last place of the release reopens the gate.
        reopen = --record->unblock_count == 0;
    } else if (++record->gone_count == ZELK_COND_GONE_LIMIT) {
        // blocked_count grows under the gate alone, so the fold holds it: a
        // release in progress holds it closed already, else the fold closes it.
        bool closed_here = record->unblock_count == 0;
        if (closed_here && zelk_sem_wait_plain(&record->entry_gate) != 0) {
            *args->result = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return;
        }
        record->blocked_count -= record->gone_count;
        record->gone_count = 0;
        if (closed_here && sem_post(&record->entry_gate) != 0) {
            *args->result = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return;
        }
    }
    error = pthread_mutex_unlock(&record->count_lock);
    // The last touch of the record by a waiter let go on a retired queue
    // (the release that retired it reopened the gate).
    if (give_place) (void)zelk_os_InterlockedDecrement(&record->retired_unblock[slot]);
    if (error != 0) {
        *args->result = error;
        return;
    }
    if (reopen && sem_post(&record->entry_gate) != 0) {
        *args->result = zelk_os_get_errno();
        return;
    }
    error = zelk_cond_relock(args->mutex, false);
    if (error != 0) *args->result = error;
}

// A gate closed by a release in progress opens as soon as the waiters it let
// go have run their exit handler, which the release has already set going;
// a signaller that waits again at once meets exactly that. Such a wait spins
// longer than others (ZELK_COND_GATE_SPINS times) before the gate's own wait,
// which spins and sleeps as usual; a pending cancel is acted on before the
// spin and, by that wait, after it.
constexpr int ZELK_COND_GATE_SPINS = 4;

void zelk_cond_spin_at_gate(zelk_cond_t *record) {
    if (zelk_spin_turns == 0) return;
    zelk_sem_t *gate = record->entry_gate;
    if (gate == nullptr || *static_cast<volatile int *>(&gate->value) > 0 || record->unblock_count == 0) return;
    pthread_testcancel();
    (void)zelk_spin_until(&gate->spin,
                          [gate] { return *static_cast<volatile int *>(&gate->value) > 0; },
                          zelk_spin_turns * ZELK_COND_GATE_SPINS);
}

}  // namespace

namespace {

// The wait once the caller is inside the library.
int zelk_cond_wait_in(pthread_cond_t *cond, pthread_mutex_t *mutex, const zelk_deadline *deadline) {
    if (zelk_cond_is_static(*cond)) {
        int error = zelk_cond_static_init(cond);
        if (error != 0 && error != EBUSY) return error;
    }
    zelk_cond_t *record = *cond;

    // Register at the gate. A cancel acted on here leaves no count changed
    // and the caller's mutex held.
    zelk_cond_spin_at_gate(record);
    if (sem_wait(&record->entry_gate) != 0) return zelk_os_get_errno();
    record->blocked_count++;
    // The queue changes only while the gate is held closed by a release.
    sem_t queue = record->wait_queue;
    if (sem_post(&record->entry_gate) != 0) {
        int error = zelk_os_get_errno();
        record->blocked_count--;  // the gate is still held
        return error;
    }

    int result = 0;
    zelk_cond_exit_args args = {mutex, record, &result, 0, queue, nullptr};
    zelk_cleanup_t cleanup;
    // A push that failed left the stack as it was: popping would take (and run)
    // the caller's own record, so the handler is then run directly instead.
    bool pushed = zelk_push_cleanup(&cleanup, zelk_cond_waiter_exit, &args) == 0;
    result = pthread_mutex_unlock(mutex);
    if (result == 0) {
        // This handler speaks for the queue's claim too (one push and pop a
        // wait instead of two). Without it on the stack a cancel would leave
        // the registration and the claim behind and the mutex unlocked: this
        // one wait then ignores cancels, which the next cancellation point
        // acts on.
        int cancel_state = PTHREAD_CANCEL_ENABLE;
        if (!pushed) (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        // The waiter's own copy of the queue: a release may retire the
        // queue, and the record's word then names another.
        if (zelk_sem_wait_until_owned(&args.queue, deadline, &args.claimed) == 0) {
            args.woken = 1;
        } else {
            result = zelk_os_get_errno();
        }
        if (!pushed) (void)pthread_setcancelstate(cancel_state, nullptr);
    }
    if (pushed) {
        (void)zelk_pop_cleanup(1);
    } else {
        zelk_cond_waiter_exit(&args);
    }
    return result;
}

}  // namespace

int zelk_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex,
                         const zelk_deadline *deadline) {
    if (cond == nullptr || *cond == nullptr) return EINVAL;
    // Inside the library for the whole wait: an asynchronous request that
    // comes meanwhile is acted on in the wait, or as the call returns with
    // the mutex held again (core/internal.h).
    zelk_thread_t *self = zelk_self_record();
    if (self == nullptr) return zelk_cond_wait_in(cond, mutex, deadline);
    zelk_library_enter(self);
    int result = zelk_cond_wait_in(cond, mutex, deadline);
    zelk_library_leave(self);
    return result;
}

namespace {

// A drained retired slot (every waiter on it let go and left), made when
// none is; -1 when every slot still drains or a queue cannot be made, and
// the release then keeps the gate closed instead. Under count_lock.
int zelk_cond_drained_slot(zelk_cond_t *record) {
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_queue[i] != nullptr && record->retired_blocked[i] == 0 &&
            record->retired_unblock[i] == 0) {
            return i;
        }
    }
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_queue[i] == nullptr) {
            int saved_errno = zelk_os_get_errno();
            if (sem_init(&record->retired_queue[i], 0, 0) == 0) return i;
            record->retired_queue[i] = nullptr;
            zelk_os_set_errno(saved_errno);
            return -1;
        }
    }
    return -1;
}

// The release that closed the gate moves every registered waiter to a
// drained retired slot, those it lets go with their places and the others
// as still to be let go, and gives the record that slot's queue: new waiters
// then register on a queue that will hold no unit of this release, and need
// not wait for its waiters to leave. The slot's counts are stored before the
// queue is named in the slot: a woken waiter that finds its queue there
// without count_lock finds its place counted. unblock_count is cleared once
// the post is made. The slot, or -1 when none is drained (the release then
// keeps the gate closed until its waiters have left). Under count_lock,
// gate closed, gone waiters folded.
int zelk_cond_retire_queue(zelk_cond_t *record) {
    int slot = zelk_cond_drained_slot(record);
    if (slot < 0) return -1;
    sem_t released = record->wait_queue;
    record->wait_queue = record->retired_queue[slot];
    record->retired_unblock[slot] = record->unblock_count;
    record->retired_blocked[slot] = record->blocked_count;
    record->retired_age[slot] = ++record->retire_sequence;
    record->blocked_count = 0;
    __atomic_store_n(&record->retired_queue[slot], released, __ATOMIC_RELEASE);
    return slot;
}

// Undoes zelk_cond_retire_queue before anything was posted: nobody can have
// left the queue by then, as every leaving waiter but a woken one takes
// count_lock. Under count_lock, gate closed.
void zelk_cond_restore_queue(zelk_cond_t *record, int slot) {
    sem_t released = record->retired_queue[slot];
    record->blocked_count = record->retired_blocked[slot];
    record->retired_blocked[slot] = 0;
    record->retired_unblock[slot] = 0;
    __atomic_store_n(&record->retired_queue[slot], record->wait_queue, __ATOMIC_RELEASE);
    record->wait_queue = released;
}

// Lets go of the waiters of retired queues that are still to be let go,
// oldest queue first: one for a signal, every one for a broadcast. They
// waited before any waiter of wait_queue registered. 0, with *served telling
// whether anyone was let go, or the error of a post (that post undone).
// Under count_lock.
int zelk_cond_release_retired(zelk_cond_t *record, bool release_all, bool *served) {
    *served = false;
    for (;;) {
        int slot = -1;
        for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
            if (record->retired_blocked[i] > 0 &&
                (slot < 0 || static_cast<int>(record->retired_age[i] - record->retired_age[slot]) < 0)) {
                slot = i;
            }
        }
        if (slot < 0) return 0;
        int to_post = release_all ? record->retired_blocked[slot] : 1;
        record->retired_blocked[slot] -= to_post;
        (void)zelk_os_InterlockedExchangeAdd(&record->retired_unblock[slot], to_post);
        sem_t queue = record->retired_queue[slot];
        if (zelk_sem_post_relayed(&queue, to_post, ZELK_COND_AWAKE) != 0) {
            int error = zelk_os_get_errno();
            record->retired_blocked[slot] += to_post;
            (void)zelk_os_InterlockedExchangeAdd(&record->retired_unblock[slot], -to_post);
            return error;
        }
        *served = true;
        if (!release_all) return 0;
    }
}

// Signal (release_all 0) and broadcast (1) of one record.
int zelk_cond_release_record(zelk_cond_t *record, bool release_all) {
    int error = zelk_lock_spinning(&record->count_lock);
    if (error != 0) return error;

    bool served = false;
    error = zelk_cond_release_retired(record, release_all, &served);
    if (error != 0 || (served && !release_all)) {
        int unlocked = pthread_mutex_unlock(&record->count_lock);
        return error != 0 ? error : unlocked;
    }
    int to_post;
    bool gate_closed_here = false;
    int slot = -1;
    if (record->unblock_count != 0) {
        // A release is in progress and holds the gate closed: add to it.
        // Waiters that left meanwhile without a unit are gone; with the gate
        // closed, blocked_count cannot grow, so they are subtracted here.
        record->blocked_count -= record->gone_count;
        record->gone_count = 0;
        if (record->blocked_count == 0) return pthread_mutex_unlock(&record->count_lock);
        to_post = release_all ? record->blocked_count : 1;
        record->unblock_count += to_post;
        record->blocked_count -= to_post;
    } else {
        if (record->blocked_count <= record->gone_count) {
            return pthread_mutex_unlock(&record->count_lock);
        }
        if (zelk_sem_wait_plain(&record->entry_gate) != 0) {
            error = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return error;
        }
        gate_closed_here = true;
        if (record->gone_count != 0) {
            record->blocked_count -= record->gone_count;
            record->gone_count = 0;
        }
        to_post = release_all ? record->blocked_count : 1;
        record->unblock_count = to_post;
        record->blocked_count -= to_post;
        // The queue is retired, or when no retired slot is free the gate
        // stays closed and the last waiter of this release reopens it.
        slot = zelk_cond_retire_queue(record);
    }
    // Posted while count_lock is held, so that a waiter leaving by timeout or
    // cancellation finds the unit of its place already in the queue.
    sem_t queue = slot < 0 ? record->wait_queue : record->retired_queue[slot];
    int posted = slot < 0 ? sem_post_multiple(&queue, to_post)
                          : zelk_sem_post_relayed(&queue, to_post, ZELK_COND_AWAKE);
    if (posted != 0) {
        error = zelk_os_get_errno();
        if (slot >= 0) zelk_cond_restore_queue(record, slot);
        record->unblock_count -= to_post;
        record->blocked_count += to_post;
        if (gate_closed_here) (void)sem_post(&record->entry_gate);
        (void)pthread_mutex_unlock(&record->count_lock);
        return error;
    }
    // A retired queue's release reopens the gate itself. Its waiters may
    // have left already, so a failure here cannot be undone: the gate then
    // stays closed, as after a failed reopening by a release's last waiter.
    if (slot >= 0) {
        record->unblock_count = 0;
        if (sem_post(&record->entry_gate) != 0) {
            error = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return error;
        }
    }
    return pthread_mutex_unlock(&record->count_lock);
}

int zelk_cond_release_waiters(pthread_cond_t *cond, bool release_all) {
    if (cond == nullptr || *cond == nullptr) return EINVAL;
    // Nobody can wait on a handle that has no record yet.
    if (zelk_cond_is_static(*cond)) return 0;
    return zelk_cond_release_record(*cond, release_all);
}

// The clock that pthread_cond_timedwait reads deadlines on: the record's own,
// and CLOCK_REALTIME for a static initialiser or a handle that is none (the
// wait then reports it).
int zelk_cond_clock_of(pthread_cond_t *cond) {
    pthread_cond_t handle = cond ? *cond : nullptr;
    return handle && !zelk_cond_is_static(handle) ? handle->clock : CLOCK_REALTIME;
}

constexpr int ZELK_COND_OWN_CLOCK = -1;

// Timed and clock waits: the deadline (required) is checked before anything
// else; ZELK_COND_OWN_CLOCK reads it on the condition variable's clock.
int zelk_cond_timed(pthread_cond_t *cond, pthread_mutex_t *mutex, int clock,
                    const zelk_timespec *abstime) {
    zelk_deadline deadline;
    int error = zelk_deadline_read(
        &deadline, clock == ZELK_COND_OWN_CLOCK ? zelk_cond_clock_of(cond) : clock, abstime);
    if (error) return error;
    return zelk_cond_wait_until(cond, mutex, &deadline);
}

// True while a waiter on a retired queue still waits to be let go. Under
// count_lock.
bool zelk_cond_retired_waiting(zelk_cond_t *record) {
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_blocked[i] > 0) return true;
    }
    return false;
}

// True while a waiter let go on a retired queue has not yet left.
bool zelk_cond_draining(zelk_cond_t *record) {
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_unblock[i] != 0) return true;
    }
    return false;
}

void zelk_cond_unlink(zelk_cond_t *record) {
    if (record->prev == nullptr) {
        zelk_cond_registry_head = record->next;
    } else {
        record->prev->next = record->next;
    }
    if (record->next == nullptr) {
        zelk_cond_registry_tail = record->prev;
    } else {
        record->next->prev = record->prev;
    }
}

}  // namespace

extern "C" {

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) {
    if (cond == nullptr) return EINVAL;
    if (attr != nullptr && *attr != nullptr && (*attr)->pshared == PTHREAD_PROCESS_SHARED) {
        *cond = nullptr;
        return ENOSYS;
    }
    zelk_cond_t *record = static_cast<zelk_cond_t *>(zelk_os_calloc(1, sizeof(zelk_cond_t)));
    if (record == nullptr) {
        *cond = nullptr;
        return ENOMEM;
    }
    record->clock = attr != nullptr && *attr != nullptr ? (*attr)->clock : CLOCK_REALTIME;
    int error = 0;
    if (sem_init(&record->entry_gate, 0, 1) != 0) {
        error = zelk_os_get_errno();
    } else if (sem_init(&record->wait_queue, 0, 0) != 0) {
        error = zelk_os_get_errno();
        (void)sem_destroy(&record->entry_gate);
    } else if ((error = pthread_mutex_init(&record->count_lock, nullptr)) != 0) {
        (void)sem_destroy(&record->wait_queue);
        (void)sem_destroy(&record->entry_gate);
    }
    if (error != 0) {
        zelk_os_free(record);
        *cond = nullptr;
        return error;
    }

    zelk_os_EnterCriticalSection(&zelk_cond_registry_lock);
    record->next = nullptr;
    record->prev = zelk_cond_registry_tail;
    if (zelk_cond_registry_tail != nullptr) zelk_cond_registry_tail->next = record;
    zelk_cond_registry_tail = record;
    if (zelk_cond_registry_head == nullptr) zelk_cond_registry_head = record;
    zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);

    *cond = record;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t *cond) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_COND, cond);
    if (cond == nullptr || *cond == nullptr) return EINVAL;

    if (zelk_cond_is_static(*cond)) {
        int result;
        zelk_os_EnterCriticalSection(&zelk_cond_init_lock);
        if (zelk_cond_is_static(*cond)) {
            *cond = nullptr;
            result = 0;
        } else {
            result = *cond == nullptr ? EINVAL : EBUSY;
        }
        zelk_os_LeaveCriticalSection(&zelk_cond_init_lock);
        return result;
    }

    zelk_os_EnterCriticalSection(&zelk_cond_registry_lock);
    // A destroy that ran while this one waited for the registry has cleared
    // the handle and freed the record.
    zelk_cond_t *record = *cond;
    if (record == nullptr) {
        zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
        return EINVAL;
    }
    int error;
    for (int tries = 0;; tries++) {
        // Close the gate: this waits until a release in progress has let all
        // its waiters go. The wait is the plain one: destroy is not a
        // cancellation point, and a cancel acted on here would leave the
        // registry lock held.
        if (zelk_sem_wait_plain(&record->entry_gate) != 0) {
            error = zelk_os_get_errno();
            zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
            return error;
        }
        // Waiters let go on a retired queue have been woken and are leaving
        // (taking count_lock on the way): they are no longer waiting, and
        // destroy waits for them to be gone, as it waits at the gate for
        // those of a release that kept it closed. The look without the lock
        // only decides whether to try again.
        error = pthread_mutex_trylock(&record->count_lock);
        bool draining = zelk_cond_draining(record);
        if (error == 0 && !draining) break;
        if (error == 0) (void)pthread_mutex_unlock(&record->count_lock);
        (void)sem_post(&record->entry_gate);
        if (error != 0 && !(error == EBUSY && draining)) {
            zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
            return error;
        }
        // Yield first; a leaving waiter of lower priority needs real sleeps
        // to be let run on one processor.
        zelk_os_Sleep(tries < 16 ? 0 : 1);
    }
    // Busy while a counted waiter remains, or while a thread waits at the
    // gate to register (it would be left on a destroyed gate).
    // A thread spinning at the gate before it blocks counts in the gate's
    // blocking count only.
    int gate_value = 0;
    (void)sem_getvalue(&record->entry_gate, &gate_value);
    bool gate_busy = gate_value < 0 || zelk_os_atomic_read(&record->entry_gate->blocking) != 0;
    if (record->blocked_count > record->gone_count || gate_busy || zelk_cond_retired_waiting(record)) {
        int first = sem_post(&record->entry_gate) != 0 ? zelk_os_get_errno() : 0;
        int second = pthread_mutex_unlock(&record->count_lock);
        zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
        return zelk_first_error(first, second, EBUSY);
    }

    *cond = nullptr;
    int first = sem_destroy(&record->entry_gate) != 0 ? zelk_os_get_errno() : 0;
    int second = sem_destroy(&record->wait_queue) != 0 ? zelk_os_get_errno() : 0;
    for (int i = 0; i < ZELK_COND_RETIRED_QUEUES; i++) {
        if (record->retired_queue[i] != nullptr && sem_destroy(&record->retired_queue[i]) != 0 &&
            second == 0) {
            second = zelk_os_get_errno();
        }
    }
    int third = pthread_mutex_unlock(&record->count_lock);
    if (third == 0) third = pthread_mutex_destroy(&record->count_lock);
    zelk_cond_unlink(record);
    zelk_os_free(record);
    zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
    return zelk_first_error(first, second, third);
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    return ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mutex, zelk_cond_wait_until(cond, mutex, nullptr));
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mutex,
                             zelk_cond_timed(cond, mutex, ZELK_COND_OWN_CLOCK, zelk_widen(abstime, &wide)));
}

int pthread_cond_signal(pthread_cond_t *cond) { return zelk_cond_release_waiters(cond, false); }

int pthread_cond_broadcast(pthread_cond_t *cond) { return zelk_cond_release_waiters(cond, true); }

// Wakes every waiter of every condition variable, oldest record first, so
// that waiters with absolute deadlines convert them anew after a change of
// the system clock. Reads no argument.
void *pthread_timechange_handler_np(void *unused) {
    (void)unused;
    int result = 0;
    zelk_os_EnterCriticalSection(&zelk_cond_registry_lock);
    for (zelk_cond_t *record = zelk_cond_registry_head; record != nullptr && result == 0;
         record = record->next) {
        // Deadlines on the monotonic clock do not move with the wall clock.
        if (record->clock == CLOCK_MONOTONIC) continue;
        result = zelk_cond_release_record(record, true);
    }
    zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
    return reinterpret_cast<void *>(static_cast<size_t>(result == 0 ? 0 : EAGAIN));
}

// ------------------------------------- the 16-byte layout and clock waits

int __pthread_cond_timedwait64(pthread_cond_t *cond, pthread_mutex_t *mutex,
                               const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mutex,
                             zelk_cond_timed(cond, mutex, ZELK_COND_OWN_CLOCK, zelk_widen(abstime, &wide)));
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                           const struct timespec *abstime) {
    zelk_timespec wide;
    if (clock_id == ZELK_COND_OWN_CLOCK) return EINVAL;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mutex,
                             zelk_cond_timed(cond, mutex, clock_id, zelk_widen(abstime, &wide)));
}

int __pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                               const struct _timespec64 *abstime) {
    zelk_timespec wide;
    if (clock_id == ZELK_COND_OWN_CLOCK) return EINVAL;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_COND, cond, mutex,
                             zelk_cond_timed(cond, mutex, clock_id, zelk_widen(abstime, &wide)));
}

}  // extern "C"
