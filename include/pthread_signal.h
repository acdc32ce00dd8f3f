/*
 * zelk: the C run time's <signal.h> includes this header by name at its end.
 * The library carries no signal calls beyond pthread_kill (declared in
 * <pthread.h>), so it declares nothing: it exists so that <signal.h> finds
 * this library's header and no other threads library's.
 */
#ifndef ZELK_PTHREAD_SIGNAL_H
#define ZELK_PTHREAD_SIGNAL_H
#endif /* ZELK_PTHREAD_SIGNAL_H */
