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
    void *stackaddr;             // lowest byte of a stack of the caller's; pthread_create refuses it
    unsigned stacksize;          // bytes; 0 is the platform's default
    int detachstate;             // PTHREAD_CREATE_JOINABLE or PTHREAD_CREATE_DETACHED
    struct sched_param param;    // sched_priority in ZELK_PRIORITY_MIN..ZELK_PRIORITY_MAX
    int inheritsched;            // PTHREAD_INHERIT_SCHED or PTHREAD_EXPLICIT_SCHED
    int contentionscope;         // always PTHREAD_SCOPE_SYSTEM
    // Stacks and affinity.
    size_t guardsize;            // stored and returned; Windows keeps its own guard page
    DWORD_PTR affinity;          // processors for the new thread; 0 leaves the process's
    void *reported_stack;        // pthread_getattr_np: the thread's stack, for getstack only
    int stack_given;             // 1 after pthread_attr_setstack: run on [stackaddr, +stacksize)
};
typedef zelk_attr_t_ zelk_attr_t;

// _beginthreadex takes the stack size as an unsigned. On i686 that is every
// size_t; on x86-64 pthread_attr_setstacksize refuses what does not fit.
static_assert(sizeof(unsigned) == 4 && sizeof(size_t) >= sizeof(unsigned),
              "a stack size is stored in 32 bits");

// Windows pages and the granularity of address-space reservations.
constexpr size_t ZELK_PAGE_SIZE = 4096;
constexpr size_t ZELK_RESERVATION_UNIT = 65536;
static_assert(PTHREAD_STACK_MIN == ZELK_RESERVATION_UNIT, "the smallest stack is one reservation unit");

// The processors this process may run on, or 0 when the mask cannot be read.
DWORD_PTR zelk_process_affinity();
// A caller's processor set as a Windows mask, and back (0 or EINVAL).
int zelk_affinity_from_set(size_t cpusetsize, const cpu_set_t *cpuset, DWORD_PTR *mask);
int zelk_affinity_to_set(DWORD_PTR mask, size_t cpusetsize, cpu_set_t *cpuset);

// The record behind a caller's attribute pointer, or null when the pointer,
// the word it points to or the marker fails.
inline zelk_attr_t *zelk_attr_of(const pthread_attr_t *attr) {
    if (!attr || !*attr) return nullptr;
    zelk_attr_t *record = *attr;
    return record->valid == ZELK_ATTR_VALID ? record : nullptr;
}

#endif  // ZELK_THREADS_THREADS_H
