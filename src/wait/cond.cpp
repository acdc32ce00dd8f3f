/*
 * Condition variables: init, destroy, wait, timed wait, signal, broadcast,
 * the static initialiser, the registry of every live record and the
 * clock-change handler that broadcasts all of them.
 *
 * A record is two library semaphores (the wait queue and the entry gate),
 * one library mutex (count_lock) and three counters. The entry gate admits
 * registering waiters one at a time; a signal or broadcast closes it for as
 * long as the waiters it let go are leaving, so a thread that starts to wait
 * during a release waits at the gate and cannot take that release's units.
 * Waiters that leave with no release in progress are counted as gone and
 * subtracted in bulk by the next release (or at ZELK_COND_GONE_LIMIT).
 *
 * Lock order:
 *   zelk_cond_init_lock  before zelk_cond_registry_lock (lazy init calls init)
 *   zelk_cond_registry_lock  before everything of a record (destroy, clock change)
 *   count_lock  before entry_gate (releases and the fold close the gate holding it)
 *   count_lock  before wait_queue's own lock (releases post, leaving waiters
 *               take back a spare unit, both holding count_lock)
 * Destroy holds the gate and only tries count_lock. Registering waiters take
 * the gate alone; a leaving waiter reopens it after releasing count_lock.
 *
 * Hand-offs: the gate and the queue are library semaphores, whose waits spin
 * for a bounded time before they sleep when more than one processor is usable
 * (wait/sem.cpp), and count_lock and the caller's mutex are taken the same way
 * (wait/spin.h). A signaller that waits again at once meets the gate it closed;
 * its spin lets the woken waiter reopen it without a kernel call on either side.
 */
#include "core/internal.h"
#include "locks/syncattr.h"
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

// The exit handler: runs on every way out of a wait, popped or unwound.
void zelk_cond_waiter_exit(void *argument) {
    zelk_cond_exit_args *args = static_cast<zelk_cond_exit_args *>(argument);
    zelk_cond_t *record = args->cond;

    int error = zelk_lock_spinning(&record->count_lock);
    if (error != 0) {
        *args->result = error;
        return;
    }
    int left = record->unblock_count;
    // A waiter that did not take a unit from the queue takes a spare one if
    // there is one (posts are made under count_lock, so none is in flight).
    // During a release that is the unit posted for its place; with no release
    // in progress no unit is owed to anyone. Left in the queue, it would wake
    // a thread that registers later.
    bool took_spare = !args->woken && sem_trywait(&record->wait_queue) == 0;
    if (left != 0) {
        // One of the places of the release in progress, woken or not.
        record->unblock_count = left - 1;
        // Released after all.
        if (took_spare && *args->result == ETIMEDOUT) *args->result = 0;
    } else if (++record->gone_count == ZELK_COND_GONE_LIMIT) {
        // blocked_count grows under the gate alone, so the fold closes it.
        if (zelk_sem_wait_plain(&record->entry_gate) != 0) {
            *args->result = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return;
        }
        record->blocked_count -= record->gone_count;
        record->gone_count = 0;
        if (sem_post(&record->entry_gate) != 0) {
            *args->result = zelk_os_get_errno();
            (void)pthread_mutex_unlock(&record->count_lock);
            return;
        }
    }
    error = pthread_mutex_unlock(&record->count_lock);
    if (error != 0) {
        *args->result = error;
        return;
    }
    // The last place of a release reopens the gate that the release closed.
    if (left == 1 && sem_post(&record->entry_gate) != 0) {
        *args->result = zelk_os_get_errno();
        return;
    }
    // The caller's mutex is often still held by the thread that woke this
    // one; a short spin saves sleeping on it right after waking.
    error = zelk_lock_spinning(args->mutex);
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
    (void)zelk_spin_until([gate] { return *static_cast<volatile int *>(&gate->value) > 0; },
                          zelk_spin_turns * ZELK_COND_GATE_SPINS);
}

}  // namespace

int zelk_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex,
                         const zelk_deadline *deadline) {
    if (cond == nullptr || *cond == nullptr) return EINVAL;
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
    if (sem_post(&record->entry_gate) != 0) {
        int error = zelk_os_get_errno();
        record->blocked_count--;  // the gate is still held
        return error;
    }

    int result = 0;
    zelk_cond_exit_args args = {mutex, record, &result, 0};
    zelk_cleanup_t cleanup;
    // A push that failed left the stack as it was: popping would take (and run)
    // the caller's own record, so the handler is then run directly instead.
    bool pushed = zelk_push_cleanup(&cleanup, zelk_cond_waiter_exit, &args) == 0;
    result = pthread_mutex_unlock(mutex);
    if (result == 0) {
        if (zelk_sem_wait_until(&record->wait_queue, deadline) == 0) {
            args.woken = 1;
        } else {
            result = zelk_os_get_errno();
        }
    }
    if (pushed) {
        (void)zelk_pop_cleanup(1);
    } else {
        zelk_cond_waiter_exit(&args);
    }
    return result;
}

namespace {

// Signal (release_all 0) and broadcast (1) of one record.
int zelk_cond_release_record(zelk_cond_t *record, bool release_all) {
    int error = zelk_lock_spinning(&record->count_lock);
    if (error != 0) return error;

    int to_post;
    bool gate_closed_here = false;
    if (record->unblock_count != 0) {
        // A release is in progress and holds the gate: add to it.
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
        // The gate stays closed; the last waiter of this release reopens it.
    }
    // Posted while count_lock is held, so that a waiter leaving by timeout or
    // cancellation finds the unit of its place already in the queue.
    if (sem_post_multiple(&record->wait_queue, to_post) != 0) {
        error = zelk_os_get_errno();
        record->unblock_count -= to_post;
        record->blocked_count += to_post;
        if (gate_closed_here) (void)sem_post(&record->entry_gate);
        (void)pthread_mutex_unlock(&record->count_lock);
        return error;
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
    // Close the gate: this waits until a release in progress has let all its
    // waiters go. The wait is the plain one: destroy is not a cancellation
    // point, and a cancel acted on here would leave the registry lock held.
    if (zelk_sem_wait_plain(&record->entry_gate) != 0) {
        int error = zelk_os_get_errno();
        zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
        return error;
    }
    int error = pthread_mutex_trylock(&record->count_lock);
    if (error != 0) {
        (void)sem_post(&record->entry_gate);
        zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
        return error;
    }
    // Busy while a counted waiter remains, or while a thread waits at the
    // gate to register (it would be left on a destroyed gate).
    // A thread spinning at the gate before it blocks counts in the gate's
    // blocking count only.
    int gate_value = 0;
    (void)sem_getvalue(&record->entry_gate, &gate_value);
    bool gate_busy = gate_value < 0 || zelk_os_atomic_read(&record->entry_gate->blocking) != 0;
    if (record->blocked_count > record->gone_count || gate_busy) {
        int first = sem_post(&record->entry_gate) != 0 ? zelk_os_get_errno() : 0;
        int second = pthread_mutex_unlock(&record->count_lock);
        zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
        return zelk_first_error(first, second, EBUSY);
    }

    *cond = nullptr;
    int first = sem_destroy(&record->entry_gate) != 0 ? zelk_os_get_errno() : 0;
    int second = sem_destroy(&record->wait_queue) != 0 ? zelk_os_get_errno() : 0;
    int third = pthread_mutex_unlock(&record->count_lock);
    if (third == 0) third = pthread_mutex_destroy(&record->count_lock);
    zelk_cond_unlink(record);
    zelk_os_free(record);
    zelk_os_LeaveCriticalSection(&zelk_cond_registry_lock);
    return zelk_first_error(first, second, third);
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    return zelk_cond_wait_until(cond, mutex, nullptr);
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *abstime) {
    zelk_timespec wide;
    return zelk_cond_timed(cond, mutex, ZELK_COND_OWN_CLOCK, zelk_widen(abstime, &wide));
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
    return zelk_cond_timed(cond, mutex, ZELK_COND_OWN_CLOCK, zelk_widen(abstime, &wide));
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                           const struct timespec *abstime) {
    zelk_timespec wide;
    if (clock_id == ZELK_COND_OWN_CLOCK) return EINVAL;
    return zelk_cond_timed(cond, mutex, clock_id, zelk_widen(abstime, &wide));
}

int __pthread_cond_clockwait64(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock_id,
                               const struct _timespec64 *abstime) {
    zelk_timespec wide;
    if (clock_id == ZELK_COND_OWN_CLOCK) return EINVAL;
    return zelk_cond_timed(cond, mutex, clock_id, zelk_widen(abstime, &wide));
}

}  // extern "C"
