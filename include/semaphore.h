/* zelk: the semaphore interface is declared in <pthread.h>. */
#ifndef ZELK_SEMAPHORE_H
#define ZELK_SEMAPHORE_H
#include "pthread.h"
/* O_CREAT and O_EXCL for sem_open. */
#include <fcntl.h>
#endif
