/* zelk: the scheduling interface is declared in <pthread.h>. */
#ifndef ZELK_SCHED_H
#define ZELK_SCHED_H
#include "pthread.h"
#endif
