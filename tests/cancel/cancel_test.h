// Helpers of the cancellation tests: what a cleanup handler saw, and a thread
// that spins or blocks with asynchronous cancellation enabled until it is
// cancelled (the built-in route and the QUSEREX.DLL route both use it).
#ifndef ZELK_CANCEL_TEST_H
#define ZELK_CANCEL_TEST_H

#include <string.h>

#include "zelk_test.h"

// How often a cleanup handler ran and on which thread, beside the thread its
// routine ran on. Records that embed it are plain and zeroed with memset.
struct zt_handler_note {
    volatile LONG handler_runs;
    DWORD thread_id, handler_thread_id;
};

// A cleanup handler whose argument is a zt_handler_note.
inline void zt_note_handler(void *arg) {
    zt_handler_note *note = static_cast<zt_handler_note *>(arg);
    note->handler_thread_id = GetCurrentThreadId();
    InterlockedIncrement(&note->handler_runs);
}

struct zt_spinner : zt_handler_note {
    HANDLE never;  // set: block in a cancelable wait on it rather than spin
    volatile LONG ready, stop;
};

// Thread routine: asynchronous cancellation on, then a spin or a minute's
// cancelable wait. Returns 7 only when it was let go without a cancel.
inline void *zt_spin_or_block(void *arg) {
    zt_spinner *s = static_cast<zt_spinner *>(arg);
    s->thread_id = GetCurrentThreadId();
    pthread_cleanup_push(zt_note_handler, static_cast<zt_handler_note *>(s));
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&s->ready, 1);
    if (s->never)
        pthreadCancelableTimedWait(s->never, 60000);
    else
        while (!s->stop) {
        }
    pthread_cleanup_pop(0);
    return reinterpret_cast<void *>(7);
}

// Starts a spinner (a blocked one when `blocked`) and returns once it has
// asynchronous cancellation on; a blocked one is given time to enter its wait.
// False when the thread could not be made or did not get ready in time.
inline bool zt_spinner_start(zt_spinner *s, bool blocked, pthread_t *thread) {
    memset(s, 0, sizeof *s);
    if (blocked) s->never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pthread_create(thread, nullptr, zt_spin_or_block, s) != 0) return false;
    if (!zt_wait_for_flag(&s->ready)) return false;
    if (blocked) Sleep(50);  // let it enter the wait
    return true;
}

// True when the spinner's thread ended in time; otherwise it is let go (the
// spin stopped, the wait signalled) so that it can still be joined.
inline bool zt_spinner_ended(pthread_t thread, zt_spinner *s) {
    if (zt_thread_ended(thread)) return true;
    InterlockedExchange(&s->stop, 1);
    if (s->never) SetEvent(s->never);
    return false;
}

// True when a thread the library did not start ended in time; otherwise the
// cancelable wait it blocks in on `never` is let go, so that it still ends.
inline bool zt_foreign_ended(HANDLE thread, HANDLE never) {
    if (zt_wait(thread)) return true;
    SetEvent(never);
    return false;
}

#endif  // ZELK_CANCEL_TEST_H
