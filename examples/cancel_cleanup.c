/*
 * Cancelling a blocked worker, with cleanup handlers.
 *
 * The worker takes a mutex, allocates a buffer and then waits on a condition
 * variable for an event that never comes. The main thread cancels it.
 * pthread_cond_wait is a cancellation point: the worker acts on the cancel
 * there, takes the mutex again (a condition wait always returns with the mutex
 * held, even when it is left by cancellation) and runs its cleanup handlers,
 * newest first, before it ends with the status PTHREAD_CANCELED.
 *
 * Cleanup handlers are the only code that runs when a thread is cancelled or
 * calls pthread_exit: zelk leaves the abandoned frames with longjmp, so the
 * rest of each function, and any C++ destructor in them, never runs. Whatever
 * a thread must give back (a lock, memory) is given back by a handler.
 *
 * pthread_cleanup_push and pthread_cleanup_pop are macros that open and close
 * a block: each push needs its pop in the same function, at the same nesting.
 * pop(0) removes the handler without running it; pop(1) runs it too.
 */
#include <pthread.h>
#include <semaphore.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define DEADLINE_SECONDS 20

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
static sem_t cleaned_up;        /* posted by the last handler to run */

/* What the handlers saw, in the order they ran. */
static char ran[3];
static int ran_count;
static int freed;
static int returned_normally;

static void free_buffer(void *buffer)
{
    ran[ran_count++] = 'F';
    free(buffer);
    freed = 1;
}

static void unlock_mutex(void *mutex)
{
    ran[ran_count++] = 'U';
    pthread_mutex_unlock(mutex);
    sem_post(&cleaned_up);
}

static void *worker(void *ready)
{
    pthread_mutex_lock(&lock);
    /* Pushed first, so it runs last: the mutex is released after the buffer. */
    pthread_cleanup_push(unlock_mutex, &lock);

    char *buffer = malloc(4096);
    pthread_cleanup_push(free_buffer, buffer);

    /* Tell the main thread that the worker is about to block. It cannot take
     * the mutex before the worker waits, because the worker holds it until
     * pthread_cond_wait lets it go. */
    sem_post(ready);
    for (;;)
        pthread_cond_wait(&never_signalled, &lock);

    /* Never reached: the loop only ends by cancellation. The pops are still
     * needed, since they close the blocks that the pushes opened. */
    returned_normally = 1;
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(1);
    return NULL;
}

static int fail(const char *what)
{
    fprintf(stderr, "cancel with cleanup: FAILED: %s\n", what);
    return 1;
}

int main(void)
{
    sem_t ready;
    pthread_t thread;
    void *status = NULL;
    struct timespec deadline;

    deadline.tv_sec = time(NULL) + DEADLINE_SECONDS;
    deadline.tv_nsec = 0;

    if (sem_init(&ready, 0, 0) != 0 || sem_init(&cleaned_up, 0, 0) != 0)
        return fail("sem_init");
    if (pthread_create(&thread, NULL, worker, &ready) != 0)
        return fail("pthread_create");

    if (sem_timedwait(&ready, &deadline) != 0)
        return fail("the worker did not start");
    /* Once the mutex is free the worker is inside pthread_cond_wait. */
    if (pthread_mutex_lock(&lock) != 0)
        return fail("pthread_mutex_lock");
    pthread_mutex_unlock(&lock);

    if (pthread_cancel(thread) != 0)
        return fail("pthread_cancel");

    /* Bounded: if the worker were not cancelled, this would time out instead
     * of leaving pthread_join to wait for ever. */
    if (sem_timedwait(&cleaned_up, &deadline) != 0)
        return fail(errno == ETIMEDOUT ? "the cleanup handlers did not run in time"
                                       : "sem_timedwait");
    if (pthread_join(thread, &status) != 0)
        return fail("pthread_join");

    if (status != PTHREAD_CANCELED)
        return fail("the worker did not end with PTHREAD_CANCELED");
    if (returned_normally)
        return fail("code after the cancellation point ran");
    if (ran_count != 2 || ran[0] != 'F' || ran[1] != 'U' || !freed)
        return fail("the handlers did not run newest first");
    /* The handler gave the mutex back: it can be taken without waiting. */
    if (pthread_mutex_trylock(&lock) != 0)
        return fail("the mutex is still held after the worker ended");
    pthread_mutex_unlock(&lock);

    sem_destroy(&cleaned_up);
    sem_destroy(&ready);
    printf("cancel with cleanup: handlers ran newest first, mutex released: ok\n");
    return 0;
}
