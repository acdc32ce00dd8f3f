/*
 * The per-thread stack of cleanup handlers: a list threaded through records
 * the callers own (normally locals of the function that pushes), whose top is
 * the calling thread's slot of zelk_cleanup_stack_key. The library never
 * allocates, copies or frees a record.
 *
 * The stack is private to its thread, so no lock is taken. Slot reads go
 * through zelk_slot_get, which keeps the caller's Windows and Sockets
 * last-error values; the slot write of a successful push or pop does not
 * touch them.
 *
 * A handler runs while its own record is still the top, and the pop then
 * makes the record's prev the top: records the handler pushed and left behind
 * are dropped without running.
 */
#include "core/internal.h"

namespace {

// The current top, or null when the key does not exist or the stack is empty.
zelk_cleanup_t *zelk_cleanup_top() {
    zelk_key_t *key = zelk_cleanup_stack_key;
    if (!key) return nullptr;
    return static_cast<zelk_cleanup_t *>(zelk_slot_get(key->slot));
}

}  // namespace

void zelk_cleanup_pop_all(int execute) {
    // The key is looked up again on every turn: a handler may run as the
    // library goes away.
    while (zelk_pop_cleanup(execute)) {
    }
}

extern "C" {

int zelk_push_cleanup(zelk_cleanup_t *cleanup, void (*routine)(void *), void *arg) {
    cleanup->routine = routine;
    cleanup->arg = arg;
    cleanup->prev = zelk_cleanup_top();
    // Before attach or after detach there is no stack: the record is filled in
    // and nothing is stored.
    if (!zelk_cleanup_stack_key) return 0;
    return pthread_setspecific(zelk_cleanup_stack_key, cleanup);
}

zelk_cleanup_t *zelk_pop_cleanup(int execute) {
    zelk_cleanup_t *top = zelk_cleanup_top();
    if (!top) return nullptr;
    if (execute && top->routine) top->routine(top->arg);
    // Read prev only now, after the handler: the record stays the top while it runs.
    zelk_key_t *key = zelk_cleanup_stack_key;
    if (key) (void)pthread_setspecific(key, top->prev);
    return top;
}

}  // extern "C"
