/*
 * Cancellation: a thread's cancel state and type, the cancel request, and the
 * unwinding that exit and cancellation share.
 *
 * A deferred request marks the target ZELK_STATE_CANCEL_PENDING and signals
 * its cancel_event; the target acts on it at its next cancellation point. An
 * asynchronous request suspends the target, has the delivery routine chosen at
 * attach (zelk_register_cancellation: QueueUserAPCEx of QUSEREX.DLL, or
 * zelk_redirect_cancellation here) make it enter zelk_cancel_self, signals its
 * cancel_event so that a blocking cancellation point lets go of it, and resumes
 * it. Either way the unwinding and the cleanup handlers run on the cancelled
 * thread itself, never on the requester.
 *
 * Locks: a record's cancel_lock guards every read-modify-write of its state,
 * cancel_state and cancel_type. pthread_cancel takes zelk_record_pool_lock only
 * for validation (inside zelk_validate_live_thread) and releases it before it
 * takes the target's cancel_lock; the two are never held together here. The
 * asynchronous path holds the target's cancel_lock for as long as the target is
 * suspended, so no change of the cancel fields can be half done in the target
 * while it is redirected.
 *
 * No frame here holds an object with a destructor: zelk_unwind leaves every
 * frame of the thread with longjmp.
 */
#include "cancel/cancel.h"
#include "check/check.h"
#include "core/wake.h"

[[noreturn]] void zelk_take_cancel(zelk_thread_t *self, bool reset_event) {
    self->state = ZELK_STATE_CANCELING;
    self->cancel_state = PTHREAD_CANCEL_DISABLE;
    if (reset_event) (void)zelk_os_ResetEvent(self->cancel_event);
    (void)pthread_mutex_unlock(&self->cancel_lock);
    zelk_unwind(ZELK_UNWIND_CANCEL);
}

// True when a deferred request is waiting for the caller. The event alone is
// not enough: a thread cancelled in pthread_delay_np keeps its event signalled
// while its handlers run, and acting on it again there would run the handler
// that is running now a second time.
static bool zelk_cancel_waiting(zelk_thread_t *self) {
    return self->state == ZELK_STATE_CANCEL_PENDING &&
           zelk_os_WaitForSingleObject(self->cancel_event, 0) == WAIT_OBJECT_0;
}

[[noreturn]] void zelk_unwind(int code) {
    zelk_thread_t *self = nullptr;
    if (zelk_self_key) self = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));

    if (code != ZELK_UNWIND_EXIT && code != ZELK_UNWIND_CANCEL) zelk_os_exit(1);

    // Without a record there is no exit value to report for an exit, nor any
    // handler: such a thread ends here with 0.
    if (!self) {
        unsigned exit_code = 0;
        if (code == ZELK_UNWIND_CANCEL)
            exit_code = static_cast<unsigned>(reinterpret_cast<uintptr_t>(PTHREAD_CANCELED));
        zelk_os_endthreadex(exit_code);
    }

    zelk_unwind_thread(self, code);
}

[[noreturn]] void zelk_unwind_thread(zelk_thread_t *self, int code) {
    ZELK_CHECK_EXITING();
    // The handlers run first on every thread, newest first: the library's own
    // (a semaphore claim, a condition-variable waiter count, a once control's
    // queue lock) and the program's, so that nothing the thread was inside is
    // left half done.
    zelk_cleanup_pop_all(1);

    // A thread the library did not start has no jump point to return to: it
    // ends here, below the frames of its cancellation point, with the exit code
    // -1 for a cancel and its exit value for an exit.
    if (self->flags & ZELK_THREAD_IMPLICIT) {
        void *status = code == ZELK_UNWIND_CANCEL ? PTHREAD_CANCELED : self->exit_status;
        if (zelk_main_thread_id != 0 && self->thread_id == zelk_main_thread_id)
            zelk_main_thread_end(self);
        zelk_os_endthreadex(static_cast<unsigned>(reinterpret_cast<uintptr_t>(status)));
    }
    zelk_os_longjmp(self->jump_point, code);
}

[[noreturn]] void WINAPI zelk_cancel_self(ULONG_PTR ignored) {
    (void)ignored;
    zelk_unwind(ZELK_UNWIND_CANCEL);
}

// The built-in delivery. The target is suspended by the caller. The target
// resumes inside zelk_cancel_self on its own stack, at the depth where it was
// stopped, and unwinds from there with longjmp (which follows no return
// address). Returns 0 once the target is redirected, non-zero when its context
// could not be read: writing back a context that was never read would crash
// the target.
//
// i686: only Eip moves; zelk_cancel_self reads no argument and never returns.
// x86-64: a routine may write its 32-byte home space above its return address
// and expects Rsp to be 8 below a 16-byte boundary on entry, as right after a
// call. Rsp therefore moves below the interrupted frame (everything from Rsp up
// is live; below it nothing is, as x64 Windows has no red zone), onto a
// boundary, minus the return address slot. The slot is left as it is: the
// target's stack below Rsp may be an uncommitted guard page, which only the
// target itself may touch. Nothing reads the slot, since nothing returns.
//
// A target inside WaitOnAddress (its record's address_sleep, read once its
// context is read, so once it has really stopped) is not redirected: 2, and
// the caller records the request as a deferred one and wakes it.
static DWORD zelk_redirect_unless_asleep(zelk_thread_t *target, HANDLE thread) {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!zelk_os_GetThreadContext(thread, &context)) return 1;
    if (target && target->address_sleep) return 2;
#ifdef _WIN64
    constexpr DWORD64 ZELK_REDIRECT_GAP = 64;  // more than home space and slot
    context.Rsp = ((context.Rsp - ZELK_REDIRECT_GAP) & ~static_cast<DWORD64>(15)) - 8;
    context.Rip = reinterpret_cast<DWORD64>(&zelk_cancel_self);
#else
    context.Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&zelk_cancel_self));
#endif
    (void)zelk_os_SetThreadContext(thread, &context);
    return 0;
}

DWORD WINAPI zelk_redirect_cancellation(PAPCFUNC routine, HANDLE thread, DWORD data) {
    (void)routine;
    (void)data;
    return zelk_redirect_unless_asleep(nullptr, thread);
}

#ifdef _WIN64
static_assert(CONTEXT_CONTROL == 0x100001, "control registers of an x86-64 context");
#else
static_assert(CONTEXT_CONTROL == 0x10001, "control registers of an i386 context");
#endif

// Records a deferred request; the caller holds the target's cancel_lock. A
// thread that is already acting on a cancel (running its cleanup handlers or
// key destructors), or that has ended but is not yet joined or detached, is
// still named by its handle: the request succeeds and has no further effect,
// as with a request already pending. So a second cancel gives the same answer
// however far the target has got with the first.
static int zelk_request_deferred(zelk_thread_t *target) {
    if (target->state >= ZELK_STATE_CANCELING) return 0;
    if (target->state == ZELK_STATE_CANCEL_PENDING) return 0;
    target->state = ZELK_STATE_CANCEL_PENDING;
    target->cancel_event_set = 1;  // the pooled record's next thread gets it reset
    if (!zelk_os_SetEvent(target->cancel_event)) return ESRCH;
    zelk_poke_waiter(target);
    return 0;
}

// Stores a new cancel state or type (the field named) under cancel_lock, and
// acts on a pending request at once when cancellation is then enabled and
// asynchronous.
static int zelk_set_cancel_control(zelk_thread_t *self, int zelk_thread_t::*field, int value,
                                   int *old_value) {
    int locked = pthread_mutex_lock(&self->cancel_lock);
    if (locked != 0) return locked;
    if (old_value) *old_value = self->*field;
    self->*field = value;
    if (self->cancel_state == PTHREAD_CANCEL_ENABLE &&
        self->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS && zelk_cancel_waiting(self))
        zelk_take_cancel(self, true);
    (void)pthread_mutex_unlock(&self->cancel_lock);
    return 0;
}

extern "C" {

int pthread_setcancelstate(int state, int *oldstate) {
    zelk_thread_t *self = zelk_self_record();
    if (!self) return EINVAL;
    if (state != PTHREAD_CANCEL_ENABLE && state != PTHREAD_CANCEL_DISABLE) return EINVAL;
    return zelk_set_cancel_control(self, &zelk_thread_t::cancel_state, state, oldstate);
}

int pthread_setcanceltype(int type, int *oldtype) {
    zelk_thread_t *self = zelk_self_record();
    if (!self) return EINVAL;
    if (type != PTHREAD_CANCEL_ASYNCHRONOUS && type != PTHREAD_CANCEL_DEFERRED) return EINVAL;
    return zelk_set_cancel_control(self, &zelk_thread_t::cancel_type, type, oldtype);
}

void pthread_testcancel(void) {
    zelk_thread_t *self = zelk_self_record();
    if (!self) return;
    // Unlocked first look: the common case (nothing pending) costs no lock.
    if (self->state != ZELK_STATE_CANCEL_PENDING) return;

    if (pthread_mutex_lock(&self->cancel_lock) != 0) return;
    if (self->state != ZELK_STATE_CANCEL_PENDING ||
        self->cancel_state == PTHREAD_CANCEL_DISABLE) {
        (void)pthread_mutex_unlock(&self->cancel_lock);
        return;
    }
    zelk_take_cancel(self, true);
}

int pthread_cancel(pthread_t thread) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;

    pthread_t caller = pthread_self();
    zelk_thread_t *self = zelk_record_of(caller);
    if (!self) return ENOMEM;
    zelk_thread_t *target = zelk_record_of(thread);
    bool cancelling_self = pthread_equal(caller, thread) != 0;

    if (pthread_mutex_lock(&target->cancel_lock) != 0) return ESRCH;

    int result = 0;
    if (target->cancel_type == PTHREAD_CANCEL_DEFERRED ||
        target->cancel_state == PTHREAD_CANCEL_DISABLE ||
        target->state >= ZELK_STATE_CANCELING) {
        result = zelk_request_deferred(target);
        (void)pthread_mutex_unlock(&target->cancel_lock);
        return result;
    }

    if (cancelling_self) zelk_take_cancel(target, false);

    // A target that could not be suspended must not have its context touched
    // while it runs: the request is then recorded as a deferred one, acted on
    // at the target's next cancellation point.
    HANDLE handle = target->thread_handle;
    if (zelk_os_SuspendThread(handle) == static_cast<DWORD>(-1)) {
        result = zelk_request_deferred(target);
        (void)pthread_mutex_unlock(&target->cancel_lock);
        return result;
    }
    if (zelk_os_WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) {
        // A target asleep on an address is woken and acts on the request
        // itself (core/wake.h); the built-in delivery tells so once the
        // target has stopped, the other one is asked only when it is awake.
        DWORD undelivered;
        if (zelk_register_cancellation == zelk_redirect_cancellation)
            undelivered = zelk_redirect_unless_asleep(target, handle);
        else if (target->address_sleep)
            undelivered = 2;
        else
            undelivered =
                zelk_register_cancellation(reinterpret_cast<PAPCFUNC>(&zelk_cancel_self), handle, 0);
        if (undelivered == 2) {
            result = zelk_request_deferred(target);
        } else if (undelivered && zelk_register_cancellation == zelk_redirect_cancellation) {
            // Not redirected: the request is not lost, it waits as a deferred one.
            result = zelk_request_deferred(target);
        } else {
            target->state = ZELK_STATE_CANCELING;
            target->cancel_state = PTHREAD_CANCEL_DISABLE;
            // A target blocked in a kernel wait takes its new context only
            // when the wait ends. Signalling the cancel event ends every
            // cancelable wait (so every blocking cancellation point) at once;
            // the target then leaves the wait into zelk_cancel_self.
            target->cancel_event_set = 1;
            (void)zelk_os_SetEvent(target->cancel_event);
            zelk_poke_waiter(target);
        }
    }
    (void)pthread_mutex_unlock(&target->cancel_lock);
    // Resumed in every case: a thread whose end could not be confirmed (a
    // failed wait) must not stay suspended for ever.
    (void)zelk_os_ResumeThread(handle);
    return result;
}

int zelk_get_exception_services_code(void) { return 0; }

#ifdef ZELK_TESTING
// Reaches zelk_unwind with any code, so that a test can watch the process end
// on a code that is neither exit nor cancel.
void zelk_testing_unwind(int code) { zelk_unwind(code); }
#endif

}  // extern "C"
