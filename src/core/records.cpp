/*
 * Thread records and pthread_t handles: the first-in first-out record pool,
 * taking, recycling and releasing records, the handle validation rule, and the
 * exported operations that work on handles alone (pthread_kill, which also
 * sends signals, is in signals/signals.cpp).
 *
 * Locks: zelk_record_pool_lock guards the pool's head and tail, every record's
 * pool_next, the reuse_count update of a recycle and every handle validation.
 * It is held only for those short steps; the only lock taken while it is
 * held is a record's cancel_lock, by a recycle (and by pthread_detach). zelk_record_release closes the record's thread handle after the lock
 * is released, from a private copy. The calling thread finds its own record
 * through its self key slot without any lock; pthread_equal and
 * pthread_getw32threadhandle_np take no lock.
 *
 * Records go back to the heap only in the global release (entry.cpp); while
 * the library is attached a record's reuse_count keeps rising over its life.
 *
 * A pooled record keeps what its next thread would otherwise make again: its
 * cancel event and its two locks (cancel_lock and thread_lock: each becomes a
 * mutex record with its own event at its first lock). A create and join with
 * a pooled record then makes and closes no kernel object but the thread. The
 * event is reset on reuse only when a cancel request may have set it
 * (cancel_event_set); the global release closes the events and destroys the
 * locks of every pooled record.
 */
#include "core/internal.h"

namespace {

constexpr pthread_t zelk_null_handle = {nullptr, 0};

}  // namespace

pthread_t zelk_record_obtain() {
    zelk_thread_t *record = nullptr;
    pthread_t handle = zelk_null_handle;

    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    if (zelk_record_pool_head != ZELK_POOL_END) {
        record = zelk_record_pool_head;
        zelk_record_pool_head = record->pool_next;
        if (zelk_record_pool_head == ZELK_POOL_END) zelk_record_pool_tail = ZELK_POOL_END;
        record->pool_next = nullptr;
        handle = record->self;
    }
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);

    if (!record) {
        record = static_cast<zelk_thread_t *>(zelk_os_calloc(1, sizeof(zelk_thread_t)));
        if (!record) return zelk_null_handle;
        record->self.record = record;
        record->self.reuse_count = 0;
        handle = record->self;
    }

    // Every other field is zero but what a pooled record keeps (see
    // zelk_record_recycle); a new one comes zero-filled.
    record->priority = THREAD_PRIORITY_NORMAL;
    record->detach_state = PTHREAD_CREATE_JOINABLE;
    record->cancel_state = PTHREAD_CANCEL_ENABLE;
    record->cancel_type = PTHREAD_CANCEL_DEFERRED;
    // A lock is 0 in a new record, or after its first use failed to make it.
    if (!record->cancel_lock) record->cancel_lock = PTHREAD_MUTEX_INITIALIZER;
    if (!record->thread_lock) record->thread_lock = PTHREAD_MUTEX_INITIALIZER;

    // A kept event that a cancel request of the record's last thread may have
    // set is cleared, or given up (and made afresh) when it cannot be. Nobody
    // else can set it now: the record names no thread until it is handed out.
    if (record->cancel_event_set) {
        record->cancel_event_set = 0;
        if (!zelk_os_ResetEvent(record->cancel_event)) {
            (void)zelk_os_CloseHandle(record->cancel_event);
            record->cancel_event = nullptr;
        }
    }
    if (!record->cancel_event)
        record->cancel_event = zelk_os_CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!record->cancel_event) {
        // Back to the pool with its count advanced: nothing was handed out.
        zelk_record_recycle(handle);
        return zelk_null_handle;
    }
    return handle;
}

void zelk_record_recycle(pthread_t thread) {
    zelk_thread_t *record = zelk_record_of(thread);

    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    // The reuse count changes, and the fields are cleared, under the record's
    // cancel_lock too (pool lock first, as in pthread_detach): a
    // pthread_cancel that validated the old handle and then took cancel_lock
    // looks at the count again there, and so never records its request
    // against the record's next thread.
    // A lock still a static initialiser has never been taken: its record's
    // thread never ran (every thread's end takes it), so no handle of it can
    // have been validated, and making the lock now would cost a kernel object.
    bool cancel_locked = record->cancel_lock != nullptr &&
                         record->cancel_lock != PTHREAD_MUTEX_INITIALIZER &&
                         pthread_mutex_lock(&record->cancel_lock) == 0;
    unsigned reuse_count = record->self.reuse_count;
    HANDLE cancel_event = record->cancel_event;
    int cancel_event_set = record->cancel_event_set;
    pthread_mutex_t cancel_lock = record->cancel_lock;
    pthread_mutex_t thread_lock = record->thread_lock;
    *record = zelk_thread_t();
    record->self.record = record;
    record->self.reuse_count = reuse_count + 1;  // wraps modulo 2^32
    // Kept for the record's next thread. Both locks are free here: a thread's
    // end and every cancel leave them unlocked. A call that validated the
    // handle just before the join or detach that releases it may still take
    // one for a moment; the lock lives on for it (it used to be destroyed
    // under such a caller).
    record->cancel_event = cancel_event;
    record->cancel_event_set = cancel_event_set;
    record->cancel_lock = cancel_lock;
    record->thread_lock = thread_lock;
    if (cancel_locked) (void)pthread_mutex_unlock(&record->cancel_lock);

    record->pool_next = ZELK_POOL_END;
    if (zelk_record_pool_head == ZELK_POOL_END) {
        zelk_record_pool_head = record;
    } else {
        zelk_record_pool_tail->pool_next = record;
    }
    zelk_record_pool_tail = record;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
}

void zelk_record_release(pthread_t thread) {
    zelk_thread_t *record = zelk_record_of(thread);
    if (!record) return;

    // The record goes into the pool first; from then on another thread may take
    // it, so everything below works on the copy only.
    HANDLE thread_handle = record->thread_handle;
    zelk_record_recycle(thread);

    if (thread_handle) (void)zelk_os_CloseHandle(thread_handle);
}

void zelk_record_free(zelk_thread_t *record) {
    if (record->cancel_event) (void)zelk_os_CloseHandle(record->cancel_event);
    if (record->cancel_lock) (void)pthread_mutex_destroy(&record->cancel_lock);
    if (record->thread_lock) (void)pthread_mutex_destroy(&record->thread_lock);
    zelk_os_free(record);
}

bool zelk_handle_matches(pthread_t thread, bool need_thread_handle) {
    zelk_thread_t *record = zelk_record_of(thread);
    if (!record) return false;
    if (record->self.reuse_count != thread.reuse_count) return false;
    return !need_thread_handle || record->thread_handle != nullptr;
}

// The reservation runs from the allocation base of any address on the stack
// up to the stack's base, which is the top of the committed region holding
// that address (a stack commits downwards from its base, all of it
// read-write). A failed query leaves both fields 0.
void zelk_record_note_stack(zelk_thread_t *record) {
    MEMORY_BASIC_INFORMATION info = {};
    if (zelk_os_VirtualQuery(&info, &info, sizeof info) != sizeof info) return;
    char *bottom = static_cast<char *>(info.AllocationBase);
    char *top = static_cast<char *>(info.BaseAddress) + info.RegionSize;
    if (!bottom || top <= bottom) return;
    record->stack_low = bottom;
    record->stack_size = static_cast<size_t>(top - bottom);
}

int zelk_validate_live_thread(pthread_t thread) {
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    bool valid = zelk_handle_matches(thread, true);
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    return valid ? 0 : ESRCH;
}

pthread_t zelk_self_beyond() {
    zelk_key_t *key = zelk_self_key;
    if (key) {
        zelk_thread_t *own = static_cast<zelk_thread_t *>(zelk_slot_get(key->slot));
        if (own) return own->self;
    }
    return pthread_self();
}

extern "C" {

pthread_t pthread_self(void) {
    if (zelk_self_key) {
        zelk_thread_t *own = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
        if (own) return own->self;
    }

    // A thread the library did not start: it gets an implicit record, detached
    // so that its own thread detach releases it. Its state stays
    // ZELK_STATE_INITIAL.
    pthread_t handle = zelk_record_obtain();
    zelk_thread_t *record = zelk_record_of(handle);
    if (!record) return zelk_null_handle;

    record->flags |= ZELK_THREAD_IMPLICIT;
    record->detach_state = PTHREAD_CREATE_DETACHED;
    record->thread_id = zelk_os_GetCurrentThreadId();

    HANDLE own_process = zelk_os_GetCurrentProcess();
    HANDLE duplicate = nullptr;
    if (!zelk_os_DuplicateHandle(own_process, zelk_os_GetCurrentThread(), own_process, &duplicate,
                                 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        zelk_record_release(handle);
        return zelk_null_handle;
    }
    record->thread_handle = duplicate;
    // A priority that cannot be read leaves the normal one, rather than the
    // error value, in the record.
    int priority = zelk_os_GetThreadPriority(duplicate);
    if (priority != THREAD_PRIORITY_ERROR_RETURN) record->priority = priority;
    zelk_record_note_stack(record);

    // A record that is not in the slot would never be found again: thread
    // detach could not release it and the next call would make another. It
    // goes back to the pool, and the caller gets the null handle.
    if (pthread_setspecific(zelk_self_key, record) != 0) {
        zelk_record_release(handle);
        return zelk_null_handle;
    }
    zelk_signal_thread_starts(record);
    return handle;
}

int pthread_equal(pthread_t t1, pthread_t t2) {
    return t1.record == t2.record && t1.reuse_count == t2.reuse_count ? 1 : 0;
}

// No validation and no lock; a null record pointer yields a null handle rather
// than a fault.
void *pthread_getw32threadhandle_np(pthread_t thread) {
    zelk_thread_t *record = zelk_record_of(thread);
    return record ? record->thread_handle : nullptr;
}

}  // extern "C"
