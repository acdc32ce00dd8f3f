/*
 * Starting threads: pthread_create and the start wrapper every library thread
 * runs first.
 *
 * pthread_create holds no lock of its own; zelk_record_pool_lock is taken only
 * inside zelk_record_obtain and zelk_record_release, and the record's
 * thread_lock only inside zelk_set_thread_priority.
 *
 * A thread that has a priority or processors to get before it runs is made
 * suspended, given them, and resumed. Any other thread is made running: a
 * Windows thread starts at the normal priority on the process's processors,
 * which is what it asked for, and the resume's kernel call is saved. Its
 * record's detach state, state and key associations are written before
 * _beginthreadex; its id and handle only after it returns, so the new thread
 * waits for them (zelk_wait_until_published) before anything of its own runs.
 * Until then nobody else can know the record: its handle is handed out only
 * after the publication. A suspended thread finds them published already.
 *
 * Once the thread can run past that point its record may already be ending (a
 * detached thread releases its own record), so pthread_create touches nothing
 * of it afterwards and writes the caller's handle from its own copy.
 *
 * The start wrapper leaves by _endthreadex on all three roads (return, exit,
 * cancel), after it has run the thread's end itself (zelk_thread_end); no
 * object with a destructor is alive in its frame, since exit and cancellation
 * return to it with longjmp.
 */
#include "threads/threads.h"

namespace {

// Handed from pthread_create to the new thread; the new thread owns and frees
// it once _beginthreadex has succeeded, pthread_create on every failure path.
struct zelk_start_params_t {
    zelk_thread_t *record;
    unsigned reuse_count;
    void *(*start_routine)(void *);
    void *arg;
    // Set by pthread_create, before its second resume, when the first resume
    // failed: the thread then ends at once and the parameters stay the
    // creator's. Read once by the new thread; the resume orders the write.
    volatile LONG abandoned;
    // A stack of the caller's (pthread_attr_setstack), or null.
    char *stack_low;
    size_t stack_size;
};

// What the body of a thread needs, kept in the start wrapper's frame, which
// stays alive until the thread ends.
struct zelk_run_t {
    zelk_thread_t *record;
    void *(*start_routine)(void *);
    void *arg;
    bool own_stack;
    unsigned exit_code;  // written by zelk_thread_body as the thread ends
};

// The new thread's wait for its creator's publication of its id and handle
// (zelk_wait_for_peer). The creator publishes right after _beginthreadex
// returns, so the wait is short; a thread that starts after its creator's
// publication (every suspended one, and most others) does not wait at all.

inline bool zelk_published(zelk_thread_t *record) {
    return __atomic_load_n(&record->thread_handle, __ATOMIC_ACQUIRE) != nullptr;
}

void zelk_wait_until_published(zelk_thread_t *record) {
    int turn = 0;
    while (!zelk_published(record)) zelk_wait_for_peer(&turn);
}

unsigned zelk_exit_code(void *status) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(status));
}

// Undoes a start after _beginthreadex succeeded, while the thread has not run:
// its start parameters and record are still untouched. The thread is marked
// abandoned and resumed, so that it ends at once through the normal thread
// exit; then everything is undone. TerminateThread is only the last resort,
// for a thread that cannot be resumed at all: a thread killed while the
// system is still starting it can leave the process's own start-up locks
// held, after which later thread starts fail or crash (seen under wine). Even
// a thread that can be neither resumed nor ended never runs: nobody else
// holds its handle to resume it.
void zelk_abandon_start(zelk_start_params_t *params, pthread_t handle) {
    zelk_thread_t *record = zelk_record_of(handle);
    params->abandoned = 1;
    if (zelk_os_ResumeThread(record->thread_handle) != static_cast<DWORD>(-1) ||
        zelk_os_TerminateThread(record->thread_handle, 0))
        (void)zelk_os_WaitForSingleObject(record->thread_handle, INFINITE);
    zelk_os_free(params);
    zelk_record_release(handle);  // closes the thread handle
}

// ------------------------------------------------ a stack of the caller's
//
// On x64 a thread given a stack of the caller's starts on the stack Windows
// made for it, moves to the caller's memory before its start routine runs
// (zelk_os_run_on_stack) and comes back once its end has run there: the start
// routine, exit and cancellation (the jump point is set on the caller's
// memory, and longjmp does not unwind on x64), the key destructors and the
// cleanup handlers all run on the caller's memory; only _endthreadex, the DLL
// notifications and the system's own thread exit run on the system stack,
// after the caller's memory is no longer used. While the thread is on it, the
// thread information block describes the caller's memory alone, so that
// exceptions thrown there are dispatched and caught there wherever the memory
// lies (core/stacks.cpp). The memory is the caller's and committed as it
// stands: no guard page lies below it (POSIX: the guard size is ignored with
// a caller's stack), and stack probes only touch pages that are there.
//
// On x86 the move is not made, and pthread_create refuses such attributes
// (ENOTSUP): frame-based exception handling needs a handler record of the
// library's at the top of the new stack (without it, the unwinding of exit
// and cancellation by longjmp would walk from the new stack back to the
// system's, which the unwinder refuses whenever the caller's memory lies
// above the system stack), and the library is linked as an image without
// exception handlers (no-SEH), whose handlers Windows refuses to call.

#if defined(__x86_64__)
#define ZELK_OWN_STACKS 1
#else
#define ZELK_OWN_STACKS 0
#endif

// The thread's life from its jump point to its end; it returns with the exit
// code in the run record, and the caller ends the Windows thread.
void zelk_thread_body(void *run_argument) {
    zelk_run_t *run = static_cast<zelk_run_t *>(run_argument);
    // Volatile: read again after the jump point returns a second time.
    zelk_thread_t *volatile record = run->record;
    void *(*start_routine)(void *) = run->start_routine;
    void *arg = run->arg;

    switch (zelk_os_setjmp(record->jump_point)) {
    case 0: {
        void *result = start_routine(arg);
        // Ending from here on: an asynchronous cancel must not jump back to
        // the jump point while the thread's end runs.
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        record->exit_status = result;
        break;
    }
    case ZELK_UNWIND_EXIT:  // pthread_exit stored the value and ran the handlers
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        break;
    default:  // cancellation
        record->exit_status = PTHREAD_CANCELED;
        break;
    }

    // The thread's end (key destructors, ZELK_STATE_LAST, releasing a detached
    // record) runs here, on the ending thread, before it leaves: not in the
    // DLL's thread-detach notification, where the loader lock is held and a
    // destructor that starts or joins a thread would deadlock. The exit code is
    // read first, since a detached record is released by the end. A destructor
    // that calls pthread_exit comes back to the jump point and ends the thread
    // from there, carrying on with the destructors that are left.
    run->exit_code = zelk_exit_code(record->exit_status);
    zelk_thread_end(record);
}

}  // namespace

unsigned __stdcall zelk_thread_start(void *start_params) {
    zelk_start_params_t *params = static_cast<zelk_start_params_t *>(start_params);
    // Given up by its creator: touch neither the parameters nor the record.
    if (params->abandoned) zelk_os_endthreadex(0);
    zelk_run_t run;
    run.record = params->record;
    run.start_routine = params->start_routine;
    run.arg = params->arg;
    char *stack_low = params->stack_low;
    size_t stack_size = params->stack_size;
    run.own_stack = stack_low != nullptr;
    zelk_os_free(params);

    zelk_thread_t *record = run.record;
    if (run.own_stack) {
        record->stack_low = stack_low;
        record->stack_size = stack_size;
    } else {
        zelk_record_note_stack(record);
    }
    (void)pthread_setspecific(zelk_self_key, record);
    zelk_signal_thread_starts(record);

    // INITIAL becomes RUNNING only if nothing else came first: a cancel request
    // that arrived between the resume and this point has already marked the
    // record CANCEL_PENDING (under cancel_lock), and must not be overwritten.
    (void)zelk_compare_exchange(reinterpret_cast<LONG volatile *>(&record->state),
                                ZELK_STATE_RUNNING, ZELK_STATE_INITIAL);

    // The start routine (and whoever it gives its handle to) may ask for the
    // thread's id and handle.
    zelk_wait_until_published(record);

#if ZELK_OWN_STACKS
    if (run.own_stack)
        zelk_os_run_on_stack(stack_low, stack_size, zelk_thread_body, &run);
    else
        zelk_thread_body(&run);
#else
    zelk_thread_body(&run);  // pthread_create refuses a stack of the caller's
#endif
    zelk_os_endthreadex(run.exit_code);
}

extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *),
                   void *arg) {
    // Nothing is made for a caller that gave nowhere to put the handle.
    if (!thread) return EINVAL;
    thread->reuse_count = 0;  // the record word is written only on success

    // The marker is not examined; a null word counts as no attributes.
    const zelk_attr_t *attributes = attr ? *attr : nullptr;
    // An address from pthread_attr_setstackaddr alone does not say where the
    // stack lies, and on x86 no thread is moved to a caller's stack (see
    // above): refused before anything is made, never ignored.
    if (attributes && attributes->stackaddr && (!attributes->stack_given || !ZELK_OWN_STACKS))
        return ENOTSUP;

    pthread_t handle = zelk_record_obtain();
    zelk_thread_t *record = zelk_record_of(handle);
    if (!record) return EAGAIN;

    zelk_start_params_t *params =
        static_cast<zelk_start_params_t *>(zelk_os_malloc(sizeof(zelk_start_params_t)));
    if (!params) {
        zelk_record_release(handle);
        return EAGAIN;
    }
    params->record = record;
    params->reuse_count = handle.reuse_count;
    params->start_routine = start_routine;
    params->arg = arg;
    params->abandoned = 0;
    params->stack_low = nullptr;
    params->stack_size = 0;

    unsigned stack_size = 0;
    int priority = THREAD_PRIORITY_NORMAL;
    if (attributes) {
        record->detach_state = attributes->detachstate;
        stack_size = attributes->stacksize;
        if (attributes->stack_given) {
            // The system's stack holds only the start frames.
            params->stack_low = static_cast<char *>(attributes->stackaddr);
            params->stack_size = attributes->stacksize;
            stack_size = PTHREAD_STACK_MIN;
        }
        if (attributes->inheritsched == PTHREAD_INHERIT_SCHED) {
            // Without a record of its own the creator has no priority to pass on.
            zelk_thread_t *creator = zelk_record_of(pthread_self());
            if (!creator) {
                zelk_os_free(params);
                zelk_record_release(handle);
                return EAGAIN;
            }
            priority = creator->priority;
        } else {
            priority = attributes->param.sched_priority;
        }
    }
    record->state = ZELK_STATE_INITIAL;
    record->key_assocs = nullptr;
    record->sig_blocked = zelk_signal_mask_to_inherit();
    // The normal priority (0) and the process's processors are every new
    // thread's own from the start.
    bool start_suspended = priority != 0 || (attributes && attributes->affinity);

    static_assert(sizeof(record->thread_id) == sizeof(unsigned), "thread ids are 32-bit");
    // The size asked for is the thread's reservation, not its first commit:
    // small stacks then take little address space, and large ones are not
    // capped by the executable's default reservation.
    unsigned thread_id = 0;
    uintptr_t started = zelk_os_beginthreadex(
        stack_size, zelk_thread_start, params,
        (start_suspended ? CREATE_SUSPENDED : 0) | STACK_SIZE_PARAM_IS_A_RESERVATION, &thread_id);
    if (!started) {
        zelk_os_free(params);
        zelk_record_release(handle);
        return EAGAIN;
    }
    // The id first: the new thread reads it once it sees the handle.
    record->thread_id = thread_id;
    zelk_os_publish(&record->thread_handle, reinterpret_cast<void *>(started));
    if (!start_suspended) {
        *thread = handle;
        return 0;
    }

    // A refused priority leaves the thread at the default level and the
    // record's priority at 0; the thread is started all the same.
    if (priority != 0) (void)zelk_set_thread_priority(handle, SCHED_OTHER, priority);

    // Processors are given while the thread is suspended, so that it never
    // runs elsewhere; the set was checked against the process's mask when it
    // was stored, so a refusal here means the mask has shrunk since.
    if (attributes && attributes->affinity &&
        !zelk_os_SetThreadAffinityMask(record->thread_handle, attributes->affinity)) {
        zelk_abandon_start(params, handle);
        return EINVAL;
    }

    if (zelk_os_ResumeThread(record->thread_handle) == static_cast<DWORD>(-1)) {
        // The first resume failed: the thread has not run (see zelk_abandon_start).
        zelk_abandon_start(params, handle);
        return EAGAIN;
    }

    *thread = handle;
    return 0;
}

}  // extern "C"
