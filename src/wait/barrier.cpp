/*
 * Barriers: a fixed number of threads meet, the last arrival lets the others
 * go, and the barrier is at once ready for the next cycle.
 *
 * Successive cycles use the two semaphores in turn, so a thread released in
 * one cycle that arrives again cannot take a unit of the cycle it just left.
 * The last arrival of a cycle resets the arrival count, flips the phase and
 * only then posts the others' units; it is the cycle's serial thread.
 *
 * The serial thread may destroy the barrier as soon as pthread_barrier_wait
 * returns, while the threads it released may not even have reached their
 * semaphore yet. Before it posts, it counts them in departing; each of them
 * lowers departing as the very last thing it does with the record, and the
 * destroy waits for departing to reach 0 before it frees anything.
 *
 * Locks: none of its own; the semaphores do their own locking. Barrier waits
 * are not cancellation points (they use the plain semaphore wait).
 */
#include "core/internal.h"
#include "check/check.h"
#include "locks/syncattr.h"
#include "wait/barrier.h"

extern "C" {

int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                         unsigned int count) {
    if (barrier == nullptr || count == 0) return EINVAL;
    zelk_barrier_t *record = static_cast<zelk_barrier_t *>(zelk_os_calloc(1, sizeof(zelk_barrier_t)));
    if (record == nullptr) return ENOMEM;
    int pshared = PTHREAD_PROCESS_PRIVATE;
    if (attr != nullptr && *attr != nullptr) pshared = (*attr)->pshared;
    record->remaining = static_cast<long>(count);
    record->initial_count = count;
    record->pshared = pshared;
    record->phase = 0;
    // sem_init refuses a shared semaphore, so a process-shared attribute
    // object ends here with ENOMEM.
    if (sem_init(&record->phase_sems[0], pshared, 0) != 0) {
        zelk_os_free(record);
        return ENOMEM;
    }
    if (sem_init(&record->phase_sems[1], pshared, 0) != 0) {
        (void)sem_destroy(&record->phase_sems[0]);
        zelk_os_free(record);
        return ENOMEM;
    }
    *barrier = record;
    return 0;
}

int pthread_barrier_destroy(pthread_barrier_t *barrier) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_BARRIER, barrier);
    if (barrier == nullptr || *barrier == nullptr) return EINVAL;
    zelk_barrier_t *record = *barrier;
    // Cleared first, so that arrivals from now on are refused; restored when
    // the destroy cannot complete.
    *barrier = nullptr;
    // Threads released by the last cycle may still be on their way out; each
    // has its wake-up already, so this is short.
    while (zelk_os_atomic_read(&record->departing) != 0) zelk_os_Sleep(0);
    if (sem_destroy(&record->phase_sems[0]) != 0) {
        *barrier = record;
        return zelk_os_get_errno();
    }
    if (sem_destroy(&record->phase_sems[1]) != 0) {
        int error = zelk_os_get_errno();
        (void)sem_init(&record->phase_sems[0], record->pshared, 0);
        *barrier = record;
        return error;
    }
    zelk_os_free(record);
    return 0;
}

int pthread_barrier_wait(pthread_barrier_t *barrier) {
    if (barrier == nullptr || *barrier == nullptr) return EINVAL;
    zelk_barrier_t *record = *barrier;
    // The phase is read before the arrival is counted: once this thread is
    // counted, the last arrival may flip it.
    long phase = record->phase;
    if (zelk_os_InterlockedDecrement(&record->remaining) != 0) {
        // Counted: from here the record lives until this thread lowers
        // departing (raised for it by the cycle's last arrival).
        int result = ZELK_CHECKED_WAIT(ZELK_CHECK_BARRIER, barrier, nullptr,
                                       zelk_sem_wait_plain(&record->phase_sems[phase]) != 0 ? zelk_os_get_errno() : 0);
        zelk_os_InterlockedDecrement(&record->departing);
        return result;
    }
    // Last arrival: every other thread of the cycle is counted and waits (or
    // is about to wait) on phase_sems[phase]. Reset and flip before waking
    // them, because a released thread may arrive for the next cycle at once.
    long others = static_cast<long>(record->initial_count) - 1;
    record->remaining = static_cast<long>(record->initial_count);
    (void)zelk_os_InterlockedExchange(&record->phase, 1 - phase);
    if (others == 0) return PTHREAD_BARRIER_SERIAL_THREAD;
    (void)zelk_os_InterlockedExchangeAdd(&record->departing, others);
    if (sem_post_multiple(&record->phase_sems[phase], static_cast<int>(others)) != 0) {
        int error = zelk_os_get_errno();
        // Nobody was released, so nobody will leave.
        (void)zelk_os_InterlockedExchangeAdd(&record->departing, -others);
        return error;
    }
    return PTHREAD_BARRIER_SERIAL_THREAD;
}

}  // extern "C"
