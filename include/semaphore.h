/* zelk: the semaphore interface is declared in <pthread.h>. */
#ifndef ZELK_SEMAPHORE_H
#define ZELK_SEMAPHORE_H
#include "pthread.h"
#endif
