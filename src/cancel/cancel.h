/*
 * Private to the cancellation subsystem: the one way a thread acts on a
 * cancel request, shared by the cancellation points of cancel.cpp and the
 * cancelable waits of wait.cpp.
 */
#ifndef ZELK_CANCEL_CANCEL_H
#define ZELK_CANCEL_CANCEL_H

#include "core/internal.h"

// The caller's own record, made through pthread_self for a thread the library
// did not start; null when none can be made.
inline zelk_thread_t *zelk_self_record() { return zelk_record_of(pthread_self()); }

// Takes a cancel: the caller holds its own record's cancel_lock. Marks the
// record as cancelling with cancellation disabled (so that the cleanup handlers
// run without starting a second cancel), resets cancel_event when asked,
// releases cancel_lock and unwinds the thread.
[[noreturn]] void zelk_take_cancel(zelk_thread_t *self, bool reset_event);

// Acts on the caller's pending request when its cancellation is enabled: does
// not return then. Returns false when there is nothing to act on.
bool zelk_act_on_request(zelk_thread_t *self);

#endif  // ZELK_CANCEL_CANCEL_H
