/*
 * Cancellation: a thread's cancel state and type, the cancel request, and the
 * unwinding that exit and cancellation share.
 *
 * A request is recorded in the target's record (ZELK_STATE_CANCEL_PENDING)
 * and the target's waiter is poked (core/wake.h: its cancel event is set and
 * a cancellable address wait is woken): one path for every kind of sleeper.
 * A deferred request is acted on at the target's next cancellation point. An
 * asynchronous one is also delivered at once when the target can take it:
 * the requester suspends the target, reads its context, and redirects it into
 * zelk_cancel_self (through the delivery routine chosen at attach:
 * zelk_redirect_cancellation here, or QueueUserAPCEx of QUSEREX.DLL) only
 * when the target is in its caller's own code: not inside the library (its
 * library_depth, and in the DLL the library's image) and not inside system
 * code (the images of the system's modules). Otherwise the request stays
 * recorded and the target acts on it as it leaves the library
 * (zelk_library_leave) or at its next cancellation point; the requester
 * looks again a few times for a target that runs on outside the library.
 * While the target is suspended nothing is called but the context calls,
 * the delivery routine and ResumeThread: a thread stopped inside the system
 * may hold the system's own locks (a wake-by-address made then can spin for
 * ever). Either way the unwinding and the cleanup handlers run on the
 * cancelled thread itself, never on the requester.
 *
 * pthread_cancel, pthread_setcancelstate and pthread_setcanceltype are
 * async-cancel-safe: each runs inside the library (zelk_library_enter), and
 * a thread holding its own cancel_lock is never redirected, as the requester
 * holds that lock for as long as the target is suspended.
 *
 * Locks: a record's cancel_lock guards every read-modify-write of its state,
 * cancel_state and cancel_type, and the record's reuse (core/records.cpp
 * recycles a record holding it). pthread_cancel takes zelk_record_pool_lock
 * only for validation (inside zelk_validate_live_thread) and releases it
 * before it takes the target's cancel_lock; it then checks again, under
 * cancel_lock, that the record still belongs to the handle's thread, so a
 * request is recorded only against the ID it was made for.
 *
 * No frame here holds an object with a destructor: zelk_unwind leaves every
 * frame of the thread with longjmp.
 */
#include "cancel/cancel.h"
#include "check/check.h"
#include "core/wake.h"

[[noreturn]] void zelk_take_cancel(zelk_thread_t *self, bool reset_event) {
    // The unwinding leaves every frame of the library: the thread is no
    // longer inside it (and, cancelling, takes no further request).
    self->library_depth = 0;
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
    self->library_depth = 0;  // every frame of the library is left behind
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

// ------------------------------------------------------------- delivery

namespace {

// Where a suspended target may be redirected. Foreign images: the system's
// modules and, in the DLL, the library's own, noted once before the first
// asynchronous delivery so that nothing needs to be called while a target is
// suspended (a module that is not loaded then has nothing running in it).
// Callers' images: the program's executable, and every other module a
// target was later found in (looked up with VirtualQuery once the target runs
// again). An instruction pointer in neither (code outside any module, or a
// system call's other side) is not the caller's own code: such a target is
// looked at again.
constexpr int ZELK_FOREIGN_IMAGES = 8;
constexpr int ZELK_CALLER_IMAGES = 8;
struct zelk_image_range {
    uintptr_t low, high;
};
zelk_image_range zelk_foreign_images[ZELK_FOREIGN_IMAGES];
zelk_image_range zelk_caller_images[ZELK_CALLER_IMAGES];
volatile LONG zelk_caller_images_used = 0;
volatile LONG zelk_foreign_images_noted = 0;

#ifndef ZELK_STATIC
extern "C" IMAGE_DOS_HEADER __ImageBase;
#endif

zelk_image_range zelk_image_of(const void *module) {
    zelk_image_range range = {0, 0};
    if (!module) return range;
    const unsigned char *base = static_cast<const unsigned char *>(module);
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    range.low = reinterpret_cast<uintptr_t>(base);
    range.high = range.low + nt->OptionalHeader.SizeOfImage;
    return range;
}

bool zelk_in_images(const zelk_image_range *images, int count, uintptr_t ip) {
    for (int i = 0; i < count; i++) {
        if (ip >= images[i].low && ip < images[i].high) return true;
    }
    return false;
}

void zelk_add_caller_image(zelk_image_range range) {
    LONG slot = zelk_os_InterlockedIncrement(&zelk_caller_images_used) - 1;
    if (slot < ZELK_CALLER_IMAGES) {
        zelk_caller_images[slot] = range;
    } else {
        (void)zelk_os_InterlockedDecrement(&zelk_caller_images_used);  // full: looked at again
    }
}

void zelk_note_images() {
    if (zelk_os_atomic_read(&zelk_foreign_images_noted) == 1) return;
    const char *const system_modules[] = {"ntdll.dll",  "kernelbase.dll", "kernel32.dll",
                                          "msvcrt.dll", "ucrtbase.dll",   "wsock32.dll",
                                          "ws2_32.dll"};
    static_assert(sizeof system_modules / sizeof system_modules[0] + 1 <= ZELK_FOREIGN_IMAGES,
                  "room for every image");
    int next = 0;
    for (const char *name : system_modules)
        zelk_foreign_images[next++] = zelk_image_of(zelk_os_GetModuleHandleA(name));
#ifndef ZELK_STATIC
    // The compiler is not told where the address came from: the headers lie
    // beyond the DOS header the symbol names.
    void *own = &__ImageBase;
    __asm__("" : "+r"(own));
    zelk_foreign_images[next++] = zelk_image_of(own);
#endif
    // Two threads may note at once: each writes the same ranges.
    if (zelk_compare_exchange(&zelk_foreign_images_noted, 2, 0) == 0) {
        zelk_add_caller_image(zelk_image_of(zelk_os_GetModuleHandleA(nullptr)));
        (void)zelk_os_InterlockedExchange(&zelk_foreign_images_noted, 1);
    }
    int turn = 0;
    while (zelk_os_atomic_read(&zelk_foreign_images_noted) != 1) zelk_wait_for_peer(&turn);
}

// Where a suspended target's instruction pointer lies. Reads memory only: the
// target is suspended.
enum zelk_code_owner { ZELK_CODE_CALLERS, ZELK_CODE_FOREIGN, ZELK_CODE_UNKNOWN };
zelk_code_owner zelk_code_owner_of(uintptr_t ip) {
    if (zelk_in_images(zelk_foreign_images, ZELK_FOREIGN_IMAGES, ip)) return ZELK_CODE_FOREIGN;
    LONG used = zelk_os_atomic_read(&zelk_caller_images_used);
    if (used > ZELK_CALLER_IMAGES) used = ZELK_CALLER_IMAGES;
    if (zelk_in_images(zelk_caller_images, used, ip)) return ZELK_CODE_CALLERS;
    return ZELK_CODE_UNKNOWN;
}

// Once the target runs again: an instruction pointer found in no known image
// that lies in a module's image is the caller's code from now on.
void zelk_learn_code_owner(uintptr_t ip) {
    MEMORY_BASIC_INFORMATION info;
    if (zelk_os_VirtualQuery(reinterpret_cast<const void *>(ip), &info, sizeof info) == 0) return;
    if (info.Type != MEM_IMAGE || info.AllocationBase == nullptr) return;
    zelk_image_range range = zelk_image_of(info.AllocationBase);
    if (zelk_code_owner_of(range.low) == ZELK_CODE_UNKNOWN) zelk_add_caller_image(range);
}

}  // namespace

// The built-in delivery. The target is suspended and its context was read
// by the caller. The target resumes inside zelk_cancel_self on its own stack,
// at the depth where it was stopped, and unwinds from there with longjmp
// (which follows no return address).
//
// i686: only Eip moves; zelk_cancel_self reads no argument and never returns.
// x86-64: a routine may write its 32-byte home space above its return address
// and expects Rsp to be 8 below a 16-byte boundary on entry, as right after a
// call. Rsp therefore moves below the interrupted frame (everything from Rsp up
// is live; below it nothing is, as x64 Windows has no red zone), onto a
// boundary, minus the return address slot. The slot is left as it is: the
// target's stack below Rsp may be an uncommitted guard page, which only the
// target itself may touch. Nothing reads the slot, since nothing returns.
static DWORD zelk_redirect_context(HANDLE thread, CONTEXT *context) {
#ifdef _WIN64
    constexpr DWORD64 ZELK_REDIRECT_GAP = 64;  // more than home space and slot
    context->Rsp = ((context->Rsp - ZELK_REDIRECT_GAP) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&zelk_cancel_self);
#else
    context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&zelk_cancel_self));
#endif
    (void)zelk_os_SetThreadContext(thread, context);
    return 0;
}

// The exported form of the built-in delivery, with its own context read:
// 0 once the target is redirected, non-zero when its context could not be
// read (writing back a context that was never read would crash the target).
DWORD WINAPI zelk_redirect_cancellation(PAPCFUNC routine, HANDLE thread, DWORD data) {
    (void)routine;
    (void)data;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!zelk_os_GetThreadContext(thread, &context)) return 1;
    return zelk_redirect_context(thread, &context);
}

#ifdef _WIN64
static_assert(CONTEXT_CONTROL == 0x100001, "control registers of an x86-64 context");
#else
static_assert(CONTEXT_CONTROL == 0x10001, "control registers of an i386 context");
#endif

// Records a request; the caller holds the target's cancel_lock. A thread that
// is already acting on a cancel (running its cleanup handlers or key
// destructors), or that has ended but is not yet joined or detached, is still
// named by its handle: the request succeeds and has no further effect, as
// with a request already pending. So a second cancel gives the same answer
// however far the target has got with the first.
static int zelk_request_record(zelk_thread_t *target) {
    if (target->state >= ZELK_STATE_CANCEL_PENDING) return 0;
    target->state = ZELK_STATE_CANCEL_PENDING;
    return zelk_waiter_poke(target) ? 0 : ESRCH;
}

// The outcomes of one attempt at an asynchronous delivery: delivered; not
// now (the target runs on in code of the library or the system that raised
// no depth, or in code not yet known: look again); or not at all (it has
// ended, a call failed, or it is inside the library and acts on the request
// as it leaves).
enum zelk_delivery { ZELK_DELIVERED, ZELK_NOT_NOW, ZELK_UNDELIVERABLE };

// One attempt, with the target's cancel_lock held and the request recorded:
// suspends the target, and redirects it when it is in its caller's own code.
static zelk_delivery zelk_deliver_once(zelk_thread_t *target) {
    HANDLE handle = target->thread_handle;
    uintptr_t unknown_ip = 0;
    // Asked before the suspension: nothing else may be called during it.
    if (zelk_os_WaitForSingleObject(handle, 0) != WAIT_TIMEOUT) return ZELK_UNDELIVERABLE;
    if (zelk_os_SuspendThread(handle) == static_cast<DWORD>(-1)) return ZELK_UNDELIVERABLE;
    zelk_delivery outcome = ZELK_UNDELIVERABLE;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    // The context is read first, so the thread has really stopped before
    // its depth and its instruction pointer are looked at.
    if (zelk_os_GetThreadContext(handle, &context)) {
#ifdef _WIN64
        uintptr_t ip = static_cast<uintptr_t>(context.Rip);
#else
        uintptr_t ip = static_cast<uintptr_t>(context.Eip);
#endif
        zelk_code_owner owner = zelk_code_owner_of(ip);
        if (target->library_depth != 0) {
            outcome = ZELK_UNDELIVERABLE;  // it acts on the request as it leaves
        } else if (owner != ZELK_CODE_CALLERS) {
            outcome = ZELK_NOT_NOW;
            if (owner == ZELK_CODE_UNKNOWN) unknown_ip = ip;
        } else {
            if (zelk_register_cancellation == zelk_redirect_cancellation)
                (void)zelk_redirect_context(handle, &context);
            else
                (void)zelk_register_cancellation(reinterpret_cast<PAPCFUNC>(&zelk_cancel_self),
                                                 handle, 0);
            target->state = ZELK_STATE_CANCELING;
            target->cancel_state = PTHREAD_CANCEL_DISABLE;
            outcome = ZELK_DELIVERED;
        }
    }
    // Resumed in every case: a thread that could not be redirected must not
    // stay suspended for ever.
    (void)zelk_os_ResumeThread(handle);
    if (unknown_ip != 0) zelk_learn_code_owner(unknown_ip);
    return outcome;
}

// Attempts at delivering an asynchronous request to a thread that runs on
// outside the library: after this many the request waits, recorded, for the
// target's next cancellation point or its next call into the library.
constexpr int ZELK_DELIVERY_ATTEMPTS = 16;

// Stores a new cancel state or type (the field named) under cancel_lock, and
// acts on a pending request at once when cancellation is then enabled and
// asynchronous. The caller is inside the library.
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

// The outermost call leaving with a request pending. It acts while its depth
// is still raised, so that no delivery lands in the locking of cancel_lock;
// a request recorded after its look and before the depth falls found the
// depth raised and was left to this thread: it looks once more after.
void zelk_library_leave_with_request(zelk_thread_t *self) {
    for (int look = 0; look < 2; ++look) {
        if (self->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS &&
            self->cancel_state == PTHREAD_CANCEL_ENABLE)
            (void)zelk_act_on_request(self);
        self->library_depth = 0;
        __asm__ __volatile__("" ::: "memory");
        if (self->state != ZELK_STATE_CANCEL_PENDING ||
            self->cancel_type != PTHREAD_CANCEL_ASYNCHRONOUS ||
            self->cancel_state != PTHREAD_CANCEL_ENABLE)
            return;
        if (look == 1) return;  // cancel_lock could not be taken: the next call acts
        self->library_depth = 1;
        __asm__ __volatile__("" ::: "memory");
    }
}

// pthread_cancel once the caller is inside the library.
static int zelk_cancel_request(zelk_thread_t *self, pthread_t thread) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    zelk_thread_t *target = zelk_record_of(thread);
    if (pthread_mutex_lock(&target->cancel_lock) != 0) return ESRCH;
    // The handle was valid under the pool lock; its record may have been
    // released and given to another thread since. The reuse count changes
    // only while cancel_lock is held too, so this look is final.
    if (target->self.reuse_count != thread.reuse_count || target->thread_handle == nullptr) {
        (void)pthread_mutex_unlock(&target->cancel_lock);
        return ESRCH;
    }
    bool asynchronous = target->cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS &&
                        target->cancel_state == PTHREAD_CANCEL_ENABLE &&
                        target->state < ZELK_STATE_CANCELING;
    if (asynchronous && target == self) zelk_take_cancel(target, false);
    int result = zelk_request_record(target);
    if (!asynchronous) {
        (void)pthread_mutex_unlock(&target->cancel_lock);
        return result;
    }
    zelk_note_images();
    for (int attempt = 1;; ++attempt) {
        zelk_delivery outcome = zelk_deliver_once(target);
        (void)pthread_mutex_unlock(&target->cancel_lock);
        // Not delivered: the request is not lost, it waits as a recorded one.
        if (outcome != ZELK_NOT_NOW || attempt == ZELK_DELIVERY_ATTEMPTS) return 0;
        zelk_os_Sleep(0);
        if (pthread_mutex_lock(&target->cancel_lock) != 0) return 0;
        // The target may have acted on the request itself meanwhile, left
        // asynchronous mode, or ended and been joined (its record recycled,
        // which changes the reuse count under cancel_lock).
        if (target->state != ZELK_STATE_CANCEL_PENDING ||
            target->cancel_type != PTHREAD_CANCEL_ASYNCHRONOUS ||
            target->cancel_state != PTHREAD_CANCEL_ENABLE ||
            target->self.reuse_count != thread.reuse_count) {
            (void)pthread_mutex_unlock(&target->cancel_lock);
            return 0;
        }
    }
}

extern "C" {

int pthread_setcancelstate(int state, int *oldstate) {
    zelk_thread_t *self = zelk_self_record();
    if (!self) return EINVAL;
    if (state != PTHREAD_CANCEL_ENABLE && state != PTHREAD_CANCEL_DISABLE) return EINVAL;
    zelk_library_enter(self);
    int result = zelk_set_cancel_control(self, &zelk_thread_t::cancel_state, state, oldstate);
    zelk_library_leave(self);
    return result;
}

int pthread_setcanceltype(int type, int *oldtype) {
    zelk_thread_t *self = zelk_self_record();
    if (!self) return EINVAL;
    if (type != PTHREAD_CANCEL_ASYNCHRONOUS && type != PTHREAD_CANCEL_DEFERRED) return EINVAL;
    zelk_library_enter(self);
    int result = zelk_set_cancel_control(self, &zelk_thread_t::cancel_type, type, oldtype);
    zelk_library_leave(self);
    return result;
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
    zelk_thread_t *self = zelk_self_record();
    if (!self) return zelk_validate_live_thread(thread) != 0 ? ESRCH : ENOMEM;
    zelk_library_enter(self);
    int result = zelk_cancel_request(self, thread);
    zelk_library_leave(self);
    return result;
}

int zelk_get_exception_services_code(void) { return 0; }

#ifdef ZELK_TESTING
// Reaches zelk_unwind with any code, so that a test can watch the process end
// on a code that is neither exit nor cancel.
void zelk_testing_unwind(int code) { zelk_unwind(code); }
#endif

}  // extern "C"
