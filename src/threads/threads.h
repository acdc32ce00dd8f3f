/*
 * Records private to the threads subsystem: the thread attribute object that
 * pthread_attr_init makes and pthread_create reads.
 */
#ifndef ZELK_THREADS_THREADS_H
#define ZELK_THREADS_THREADS_H

#include "core/internal.h"

// Marker of a live attribute object; destroy clears it before freeing.
constexpr unsigned ZELK_ATTR_VALID = 0xC4C0FFEEu;

// The POSIX priority range of every valid policy (SCHED_OTHER, SCHED_FIFO,
// SCHED_RR); attribute setters and the scheduling calls share it.
constexpr int ZELK_PRIORITY_MIN = -15;
constexpr int ZELK_PRIORITY_MAX = 15;

// What pthread_attr_t points to. No lock: callers that share one attribute
// object between threads serialise their own use of it.
struct zelk_attr_t_ {
    unsigned valid;              // ZELK_ATTR_VALID while live, 0 once destroyed
    void *stackaddr;             // stored and returned only; threads get their own stacks
    unsigned stacksize;          // bytes; 0 is the platform's default
    int detachstate;             // PTHREAD_CREATE_JOINABLE or PTHREAD_CREATE_DETACHED
    struct sched_param param;    // sched_priority in ZELK_PRIORITY_MIN..ZELK_PRIORITY_MAX
    int inheritsched;            // PTHREAD_INHERIT_SCHED or PTHREAD_EXPLICIT_SCHED
    int contentionscope;         // always PTHREAD_SCOPE_SYSTEM
};
typedef zelk_attr_t_ zelk_attr_t;

static_assert(sizeof(size_t) == sizeof(unsigned), "stack sizes are 32-bit on this target");

// The record behind a caller's attribute pointer, or null when the pointer,
// the word it points to or the marker fails.
inline zelk_attr_t *zelk_attr_of(const pthread_attr_t *attr) {
    if (!attr || !*attr) return nullptr;
    zelk_attr_t *record = *attr;
    return record->valid == ZELK_ATTR_VALID ? record : nullptr;
}

#endif  // ZELK_THREADS_THREADS_H
