/*
 * Named semaphores (sem_open): how the sem_ functions tell one from an
 * unnamed semaphore, and the operations they hand it to.
 *
 * A named semaphore's sem_t word holds the address of its zelk_named_sem_t
 * with the lowest bit set; an unnamed one's holds its zelk_sem_t, whose
 * address is never odd. sem_open hands out the address of that word.
 */
#ifndef ZELK_WAIT_NAMED_SEM_H
#define ZELK_WAIT_NAMED_SEM_H

#include "core/internal.h"

constexpr uintptr_t ZELK_SEM_NAMED_TAG = 1;

inline bool zelk_sem_is_named(const sem_t *sem) {
    return sem != nullptr && (reinterpret_cast<uintptr_t>(*sem) & ZELK_SEM_NAMED_TAG) != 0;
}

// The operations of the sem_ functions on a named semaphore: 0, or -1 with
// errno, like the functions themselves. A null deadline waits without limit.
int zelk_named_sem_wait(sem_t *sem, const zelk_deadline *deadline);
int zelk_named_sem_trywait(sem_t *sem);
int zelk_named_sem_post(sem_t *sem, int count);
int zelk_named_sem_getvalue(sem_t *sem, int *sval);

#endif  // ZELK_WAIT_NAMED_SEM_H
