/*
 * pthread_atfork. Windows has no fork: no process is ever made by copying
 * this one, so there is no moment at which a prepare, parent or child
 * handler could run. The call accepts any three handlers (each may be null),
 * records none of them and returns 0, which POSIX allows: it only promises
 * that the handlers run around a fork, and none happens. It allocates
 * nothing, so it never fails with ENOMEM, and takes no lock.
 *
 * It is exported because build systems look for it: CMake's FindThreads,
 * among others, links a probe that calls it, and takes a library without it
 * for something other than a POSIX threads library.
 */
#include "core/internal.h"

extern "C" {

int pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    (void)prepare;
    (void)parent;
    (void)child;
    return 0;
}

}  // extern "C"
