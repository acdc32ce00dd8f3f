/*
 * The attribute records of every synchronisation primitive. A mutex attribute
 * record and the shared record of condition variables, read-write locks and
 * barriers both start with pshared, so one getter and one setter serve all
 * four attribute types. Records are calloc'd; a destroyed attribute object
 * holds 0.
 */
#ifndef ZELK_LOCKS_SYNCATTR_H
#define ZELK_LOCKS_SYNCATTR_H

#include <pthread.h>

#include <stddef.h>

struct zelk_syncattr_t_ {
    int pshared;  // PTHREAD_PROCESS_PRIVATE or PTHREAD_PROCESS_SHARED
    int clock;    // condition variables only: CLOCK_REALTIME (0) or CLOCK_MONOTONIC
};
typedef zelk_syncattr_t_ zelk_syncattr_t;

struct zelk_mutexattr_t_ {
    int pshared;  // first, as in zelk_syncattr_t
    int kind;     // PTHREAD_MUTEX_NORMAL, _RECURSIVE or _ERRORCHECK
    int robust;   // PTHREAD_MUTEX_STALLED (0) or PTHREAD_MUTEX_ROBUST
    int prioceiling;  // stored and returned only: no mutex has PTHREAD_PRIO_PROTECT
};
typedef zelk_mutexattr_t_ zelk_mutexattr_t;

static_assert(offsetof(zelk_syncattr_t, pshared) == 0, "pshared is the first word");
static_assert(offsetof(zelk_mutexattr_t, pshared) == 0, "pshared is the first word");

// Built-in attribute objects for the lazy creation of the recursive and
// error-checking static initialisers. They live as long as the process and
// are never destroyed.
extern const pthread_mutexattr_t zelk_recursive_mutexattr;
extern const pthread_mutexattr_t zelk_errorcheck_mutexattr;

#endif  // ZELK_LOCKS_SYNCATTR_H
