/*
 * The hooks of the checked build (ZELK_CHECKED): what the exported functions
 * of the locks, waits and thread ends tell the checker (src/check/check.cpp).
 * Each hook is one line at the entry or the exit of an exported function.
 * Without ZELK_CHECKED every hook is nothing (a wrapped call is the call
 * itself), so the release and testing builds compile exactly what they
 * compiled before the hooks were there.
 *
 * The checker sees only the program's calls: a hook passes the caller's
 * return address, and calls the library makes of its own exports (a
 * condition wait's semaphore, a rwlock's mutexes) are told apart by it and
 * pass through untouched. The checked build compiles without sibling calls,
 * so that an export's caller is always the return address.
 *
 * A hook never changes what a call returns, with one exception: a call made
 * through a stale copy of a handle whose object was destroyed returns EINVAL
 * without touching the freed record (see zelk_check_lock_before).
 */
#ifndef ZELK_CHECK_CHECK_H
#define ZELK_CHECK_CHECK_H

#include "core/internal.h"

// What an object is, for the checker's records and its reports.
enum zelk_check_kind : int {
    ZELK_CHECK_MUTEX,
    ZELK_CHECK_RWLOCK,
    ZELK_CHECK_SPIN,
    ZELK_CHECK_COND,
    ZELK_CHECK_BARRIER,
    ZELK_CHECK_SEM,
};

// How a lock is taken: the side, and whether the call may block.
enum zelk_check_side : int { ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_READ, ZELK_CHECK_WRITE };
enum zelk_check_how : int { ZELK_CHECK_BLOCK, ZELK_CHECK_TIMED, ZELK_CHECK_TRY };

#ifdef ZELK_CHECKED

// The ticket of a lock or wait in progress, handed from its before hook to its
// after hook; ZELK_CHECK_REFUSED when the call must not go on.
#define ZELK_CHECK_REFUSED (reinterpret_cast<void *>(1))

void zelk_check_attach();
void *zelk_check_lock_before(int kind, int side, int how, void *handle, void *caller);
int zelk_check_lock_after(void *ticket, int result);
void zelk_check_unlock(int kind, void *handle, void *caller);
void zelk_check_destroy(int kind, void *handle, void *caller);
int zelk_check_created(int kind, void *handle, int result, void *caller);
void *zelk_check_wait_before(int kind, void *handle, void *mutex, void *caller);
int zelk_check_wait_after(void *ticket, int result);
void zelk_check_exiting(void *caller);
// The end of a thread, after its key destructors; null for a thread the
// library has no record of (its thread detach).
void zelk_check_thread_ending(zelk_thread_t *record);
// True for the checker's own watchdog thread, which runs until the process
// ends: the main thread's pthread_exit does not wait for it.
bool zelk_check_own_thread(DWORD thread_id);

#define ZELK_CHECK_CALLER __builtin_return_address(0)

// A lock call: the checker looks before it (order, relock) and records after it.
#define ZELK_CHECKED_LOCK(kind, side, how, handle, call)                                  \
    __extension__({                                                                       \
        void *zelk_ticket_ = zelk_check_lock_before(kind, side, how, handle, ZELK_CHECK_CALLER); \
        zelk_ticket_ == ZELK_CHECK_REFUSED ? EINVAL : zelk_check_lock_after(zelk_ticket_, (call)); \
    })
// A blocking wait that is not a lock (condition, barrier, semaphore); mutex
// is the condition wait's mutex, else null.
#define ZELK_CHECKED_WAIT(kind, handle, mutex, call)                                      \
    __extension__({                                                                       \
        void *zelk_ticket_ = zelk_check_wait_before(kind, handle, mutex, ZELK_CHECK_CALLER); \
        zelk_check_wait_after(zelk_ticket_, (call));                                      \
    })
// A successful try of a lock that has a body of its own: the lock is now held.
#define ZELK_CHECKED_TRIED(kind, side, handle, result)                                    \
    zelk_check_lock_after(                                                                \
        zelk_check_lock_before(kind, side, ZELK_CHECK_TRY, handle, ZELK_CHECK_CALLER), result)
#define ZELK_CHECK_UNLOCK(kind, handle) zelk_check_unlock(kind, handle, ZELK_CHECK_CALLER)
#define ZELK_CHECK_DESTROY(kind, handle) zelk_check_destroy(kind, handle, ZELK_CHECK_CALLER)
#define ZELK_CHECKED_CREATED(kind, handle, result)                                        \
    zelk_check_created(kind, handle, result, ZELK_CHECK_CALLER)
#define ZELK_CHECK_EXITING() zelk_check_exiting(ZELK_CHECK_CALLER)
#define ZELK_CHECK_THREAD_ENDING(record) zelk_check_thread_ending(record)
#define ZELK_CHECK_ATTACH() zelk_check_attach()
#define ZELK_CHECK_OWN_THREAD(thread_id) zelk_check_own_thread(thread_id)

#else

#define ZELK_CHECKED_LOCK(kind, side, how, handle, call) (call)
#define ZELK_CHECKED_WAIT(kind, handle, mutex, call) (call)
#define ZELK_CHECKED_TRIED(kind, side, handle, result) (result)
#define ZELK_CHECK_UNLOCK(kind, handle) ((void)0)
#define ZELK_CHECK_DESTROY(kind, handle) ((void)0)
#define ZELK_CHECKED_CREATED(kind, handle, result) (result)
#define ZELK_CHECK_EXITING() ((void)0)
#define ZELK_CHECK_THREAD_ENDING(record) ((void)0)
#define ZELK_CHECK_ATTACH() ((void)0)
#define ZELK_CHECK_OWN_THREAD(thread_id) false

#endif  // ZELK_CHECKED

#endif  // ZELK_CHECK_CHECK_H
