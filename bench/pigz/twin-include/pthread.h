/* The twin's stand-in for <pthread.h>, seen only by the Win32-lock build of
   pigz in scripts/port-pigz.

   Besides yarn, pigz's try.c/try.h (its try/catch on setjmp) keeps one try
   stack per thread with pthread_key_create, pthread_once,
   pthread_getspecific and pthread_setspecific. So that the twin uses no
   POSIX threads library at all, these four are given here on Win32's own
   thread-local storage and one-time initialisation, and nothing else is:
   any other POSIX threads call in the twin fails to compile. */
#ifndef PIGZ_TWIN_PTHREAD_H
#define PIGZ_TWIN_PTHREAD_H

/* pigz.c defines names that <wingdi.h> defines too (OPAQUE). */
#define WIN32_LEAN_AND_MEAN
#define NOGDI
#include <windows.h>
#include <errno.h>
#include <stdint.h>

typedef DWORD pthread_key_t;
typedef INIT_ONCE pthread_once_t;
#define PTHREAD_ONCE_INIT INIT_ONCE_STATIC_INIT

static inline int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    /* try.c passes no destructor; a destructor would need thread-exit hooks. */
    if (destructor != NULL)
        return EINVAL;
    DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES)
        return EAGAIN;
    *key = slot;
    return 0;
}

static inline void *pthread_getspecific(pthread_key_t key) {
    return TlsGetValue(key);
}

static inline int pthread_setspecific(pthread_key_t key, const void *value) {
    return TlsSetValue(key, (void *)(uintptr_t)value) ? 0 : EINVAL;
}

static BOOL CALLBACK pigz_twin_once_(PINIT_ONCE once, PVOID routine, PVOID *context) {
    (void)once; (void)context;
    ((void (*)(void))routine)();
    return TRUE;
}

static inline int pthread_once(pthread_once_t *once, void (*routine)(void)) {
    return InitOnceExecuteOnce(once, pigz_twin_once_, (PVOID)routine, NULL) ? 0 : EINVAL;
}

#endif
