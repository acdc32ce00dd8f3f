/*
 * Ending threads and reclaiming their records: pthread_exit, pthread_join and
 * pthread_detach.
 *
 * Lock order: zelk_record_pool_lock before a record's cancel_lock. Only
 * pthread_detach holds both, and nothing takes them the other way round.
 * pthread_join holds no lock while it waits.
 *
 * pthread_detach and thread detach (on the ending thread) meet on cancel_lock:
 * the ending thread sets ZELK_STATE_LAST under it and reads detach_state after;
 * pthread_detach either marks the record detached before that (the ending
 * thread then releases it) or finds ZELK_STATE_LAST and releases it itself.
 * Exactly one of them releases each record.
 */
#include "core/internal.h"
#include "core/time64.h"
#include "check/check.h"

namespace {

// Waits until the calling thread is the only one left in the process. Each
// pass lists the process's threads and waits for every other one to end; a
// thread started meanwhile is seen by the next pass. False when the threads
// cannot be listed.
bool zelk_wait_until_last_thread() {
    DWORD process_id = zelk_os_GetCurrentProcessId();
    DWORD own_id = zelk_os_GetCurrentThreadId();
    for (;;) {
        HANDLE snapshot = zelk_os_CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return false;
        bool others = false;
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL listed = zelk_os_Thread32First(snapshot, &entry); listed;
             listed = zelk_os_Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process_id || entry.th32ThreadID == own_id) continue;
            if (ZELK_CHECK_OWN_THREAD(entry.th32ThreadID)) continue;
            // A thread that cannot be opened has ended since the listing.
            HANDLE thread = zelk_os_OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
            if (!thread) continue;
            others = true;
            (void)zelk_os_WaitForSingleObject(thread, INFINITE);
            (void)zelk_os_CloseHandle(thread);
            entry.dwSize = sizeof entry;
        }
        (void)zelk_os_CloseHandle(snapshot);
        if (!others) return true;
    }
}

}  // namespace

// A process whose main thread leaves by pthread_exit (or is cancelled) goes on
// while it has other threads, and then exits with status 0 as if exit(0) were
// called: atexit handlers run and streams are flushed. The main thread stays
// behind for that, waiting: it is the thread the C run time expects to run
// exit, and ending it would make the process end with the last thread's exit
// code and without exit's work. Its thread end (key destructors, its record)
// comes first, since the thread never reaches thread detach.
void zelk_main_thread_end(zelk_thread_t *self) {
    zelk_thread_end(self);
    if (zelk_wait_until_last_thread()) zelk_os_exit(0);
}

extern "C" {

void pthread_exit(void *value) {
    zelk_thread_t *self = nullptr;
    if (zelk_self_key) self = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
    // A thread without a record has pushed no handler and stored no value
    // under a key with a destructor; it needs one only if it is the main
    // thread, whose end is the process's.
    if (!self && zelk_self_key && zelk_main_thread_id != 0 &&
        zelk_os_GetCurrentThreadId() == zelk_main_thread_id)
        self = zelk_record_of(pthread_self());
    if (!self) zelk_os_endthreadex(static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)));

    self->exit_status = value;
    // The handlers run with cancellation disabled, as for a cancel: acted on
    // inside one, a cancel would unwind again and run that handler twice. They
    // run on threads the library did not start too, which then end at once;
    // their key destructors run in thread detach.
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    zelk_unwind_thread(self, ZELK_UNWIND_EXIT);
}

}  // extern "C"

namespace {

// pthread_detach, and the end of pthread_join: thread_ended says that the
// caller has already seen the Windows thread's handle signalled, so the
// record may be released without waiting on it again.
int zelk_detach(pthread_t thread, bool thread_ended) {
    zelk_thread_t *record = zelk_record_of(thread);
    bool reclaim = false;
    int result = 0;

    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    if (!zelk_handle_matches(thread, false)) {
        result = ESRCH;
    } else if (record->detach_state == PTHREAD_CREATE_DETACHED) {
        result = EINVAL;
    } else if (pthread_mutex_lock(&record->cancel_lock) != 0) {
        result = ESRCH;
    } else {
        if (record->state == ZELK_STATE_LAST)
            reclaim = true;  // detach_state stays joinable: thread detach has passed
        else
            record->detach_state = PTHREAD_CREATE_DETACHED;
        (void)pthread_mutex_unlock(&record->cancel_lock);
    }
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);

    if (reclaim) {
        // Thread detach has run, but the Windows thread may still be on its way out.
        if (!thread_ended) (void)zelk_os_WaitForSingleObject(record->thread_handle, INFINITE);
        zelk_record_release(thread);
    }
    return result;
}

}  // namespace

namespace {

enum zelk_join_how { ZELK_JOIN_WAIT, ZELK_JOIN_TRY };

// Every join: waits without limit (deadline null), until the deadline, or not
// at all (ZELK_JOIN_TRY: EBUSY while the thread runs). A join that gives up
// leaves the thread joinable.
int zelk_join(pthread_t thread, void **value, zelk_join_how how, const zelk_deadline *deadline) {
    zelk_thread_t *record = zelk_record_of(thread);
    HANDLE handle = nullptr;
    int result = 0;

    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    if (!zelk_handle_matches(thread, false))
        result = ESRCH;
    else if (record->detach_state == PTHREAD_CREATE_DETACHED)
        result = EINVAL;
    else
        handle = record->thread_handle;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    if (result != 0) return result;

    pthread_t caller = pthread_self();
    if (!zelk_record_of(caller)) return ENOENT;
    if (pthread_equal(caller, thread)) return EDEADLK;

    if (how == ZELK_JOIN_TRY) {
        // Not a cancellation point: it never blocks.
        DWORD outcome = zelk_os_WaitForSingleObject(handle, 0);
        if (outcome == WAIT_TIMEOUT) return EBUSY;
        if (outcome != WAIT_OBJECT_0) return ESRCH;
    } else if (deadline) {
        // A cancellation point like pthread_join.
        int waited = zelk_cancelable_wait_until(handle, deadline, zelk_deadline_ms(deadline));
        if (waited == ETIMEDOUT) return ETIMEDOUT;
        if (waited != 0) return ESRCH;
    } else {
        // A cancellation point: a cancel of the joining thread unwinds it here.
        if (zelk_cancelable_wait(handle, INFINITE) != 0) return ESRCH;
    }

    // Nothing writes exit_status once the thread has ended.
    if (value) *value = record->exit_status;
    return zelk_detach(thread, true);  // the wait above saw the thread end
}

// The deadline (required, on CLOCK_REALTIME or CLOCK_MONOTONIC) is checked
// before anything else.
int zelk_join_timed(pthread_t thread, void **value, int clock, const zelk_timespec *abstime) {
    zelk_deadline deadline;
    int error = zelk_deadline_read(&deadline, clock, abstime);
    if (error) return error;
    return zelk_join(thread, value, ZELK_JOIN_WAIT, &deadline);
}

}  // namespace

extern "C" {

int pthread_detach(pthread_t thread) { return zelk_detach(thread, false); }

int pthread_join(pthread_t thread, void **value) {
    return zelk_join(thread, value, ZELK_JOIN_WAIT, nullptr);
}

// ---------------------------------------------- joins that do not wait for ever

int pthread_tryjoin_np(pthread_t thread, void **value) {
    return zelk_join(thread, value, ZELK_JOIN_TRY, nullptr);
}

int pthread_timedjoin_np(pthread_t thread, void **value, const struct timespec *abstime) {
    zelk_timespec wide;
    return zelk_join_timed(thread, value, CLOCK_REALTIME, zelk_widen(abstime, &wide));
}

int __pthread_timedjoin_np64(pthread_t thread, void **value, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return zelk_join_timed(thread, value, CLOCK_REALTIME, zelk_widen(abstime, &wide));
}

int pthread_clockjoin_np(pthread_t thread, void **value, clockid_t clock_id,
                         const struct timespec *abstime) {
    zelk_timespec wide;
    return zelk_join_timed(thread, value, clock_id, zelk_widen(abstime, &wide));
}

int __pthread_clockjoin_np64(pthread_t thread, void **value, clockid_t clock_id,
                             const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return zelk_join_timed(thread, value, clock_id, zelk_widen(abstime, &wide));
}

}  // extern "C"
