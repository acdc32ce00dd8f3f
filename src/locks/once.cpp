/*
 * One-time initialisation (pthread_once) and the list-based queue lock behind
 * it. The lock is one word, the control object's queue_tail, naming the last
 * queued node; every waiter brings its own node (a local of its call) and
 * sleeps on a flag in that node, so a release wakes exactly the next waiter
 * and the lock is granted first come, first served. A waiter that must sleep
 * makes an event for that one sleep and closes it afterwards: an idle or
 * uncontended control object holds no kernel object, and nothing is ever
 * allocated on the heap.
 *
 * Atomicity: the lock word changes by exchange (acquire) and compare-exchange
 * (release); every flag by compare-exchange; `successor` is stored plainly by
 * the successor and read atomically by the owner. `completed` is read
 * atomically on the fast path (a load with acquire ordering, which pairs with
 * the full-barrier exchange that sets it), written only while the queue lock
 * is held.
 *
 * Locks: only the control object's own queue lock. The routine runs while it
 * is held, so the routine must not call pthread_once on the same object.
 */
#include "locks/once.h"

namespace {

inline zelk_queue_node_t *zelk_read_successor(zelk_queue_node_t *node) {
    return static_cast<zelk_queue_node_t *>(
        zelk_os_atomic_read_pointer(reinterpret_cast<void *volatile *>(&node->successor)));
}

// A flag word holds an event handle as a LONG. Windows handles keep their
// meaning in 32 bits on x86-64 too (only the low 32 bits are significant and
// sign extension restores them), which HandleToLong and LongToHandle rely on.
inline LONG zelk_flag_of(HANDLE event) { return HandleToLong(event); }
inline HANDLE zelk_event_of(LONG flag) { return LongToHandle(flag); }

}  // namespace

void zelk_flag_set(volatile LONG *flag) {
    LONG old_value = zelk_compare_exchange(flag, ZELK_FLAG_SET, 0);
    // A waiter already sleeps on its event; the word keeps the handle and the
    // waiter closes it once it is awake.
    if (old_value != 0) (void)zelk_os_SetEvent(zelk_event_of(old_value));
}

// Without an event the waiter must still wait: the word then stays 0, so the
// setter's compare-exchange turns it into ZELK_FLAG_SET, which polling sees.
// Once the handle is installed the set is visible only through the event, so
// a failed wait is retried rather than taken for a set flag.
void zelk_flag_wait(volatile LONG *flag) {
    if (zelk_os_atomic_read(flag) != 0) return;

    HANDLE event = zelk_os_CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        while (zelk_os_atomic_read(flag) == 0) zelk_os_Sleep(1);
        return;
    }
    if (zelk_compare_exchange(flag, zelk_flag_of(event), 0) == 0) {
        while (zelk_os_WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) zelk_os_Sleep(1);
    }
    // Otherwise the flag was set between the read and the compare-exchange.
    (void)zelk_os_CloseHandle(event);
}

void zelk_queue_lock_acquire(void *volatile *lock, zelk_queue_node_t *node) {
    node->queue_lock = lock;
    node->linked_flag = 0;
    node->turn_flag = 0;
    node->successor = nullptr;

    zelk_queue_node_t *predecessor =
        static_cast<zelk_queue_node_t *>(zelk_os_InterlockedExchangePointer(lock, node));
    if (predecessor == nullptr) return;

    predecessor->successor = node;
    // After this the predecessor's release may return and its node vanish:
    // the predecessor's node is not touched again.
    zelk_flag_set(&predecessor->linked_flag);
    zelk_flag_wait(&node->turn_flag);
}

void zelk_queue_lock_release(zelk_queue_node_t *node) {
    if (zelk_read_successor(node) == nullptr) {
        void *old_tail = zelk_compare_exchange_pointer(node->queue_lock, nullptr, node);
        if (old_tail == node) return;  // queue empty, lock free
        // A successor has exchanged itself into the lock word but not linked yet.
    }
    // Waiting for the link also means the successor is done with this node
    // before the owner lets the node go.
    zelk_flag_wait(&node->linked_flag);
    zelk_queue_node_t *successor = zelk_read_successor(node);
    zelk_flag_set(&successor->turn_flag);
}

void zelk_once_unwind_release(void *node) {
    zelk_queue_lock_release(static_cast<zelk_queue_node_t *>(node));
}

namespace {

// The call that finds the control object not yet done: queues for the lock,
// runs the routine unless a caller ahead of it has, and hands the lock on.
// Out of line, so that a call after completion needs no frame of its own.
__attribute__((noinline)) int zelk_once_run(pthread_once_t *once_control,
                                            void (*init_routine)(void)) {
    LONG volatile *completed = reinterpret_cast<LONG volatile *>(&once_control->completed);
    zelk_queue_node_t node;
    zelk_queue_lock_acquire(&once_control->queue_tail, &node);

    if (*completed == 0) {
        // If the routine is cancelled or exits, the handler hands the lock on
        // and the next caller runs the routine. A push that failed left the
        // stack as it was, so popping would take somebody else's record.
        zelk_cleanup_t cleanup;
        bool pushed = zelk_push_cleanup(&cleanup, zelk_once_unwind_release, &node) == 0;
        init_routine();
        if (pushed) (void)zelk_pop_cleanup(0);
        // A full barrier: whoever reads completed as 1 sees the routine's effects.
        (void)zelk_os_InterlockedExchange(completed, 1);
    }

    zelk_queue_lock_release(&node);
    return 0;
}

}  // namespace

extern "C" int pthread_once(pthread_once_t *once_control, void (*init_routine)(void)) {
    if (once_control == nullptr || init_routine == nullptr) return EINVAL;

    // Pairs with the exchange that sets it: a reader that sees 1 sees
    // everything the routine did, and nothing it reads afterwards can be
    // older than that.
    LONG volatile *completed = reinterpret_cast<LONG volatile *>(&once_control->completed);
    if (zelk_os_atomic_read_acquire(completed) != 0) return 0;
    return zelk_once_run(once_control, init_routine);
}
