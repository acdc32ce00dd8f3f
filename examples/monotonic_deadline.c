/*
 * Deadlines as Linux programs write them: a worker that waits for jobs on a
 * condition variable with a monotonic clock, and a main thread that hands
 * over jobs, then stops the worker and joins it with a deadline.
 *
 *   clock_gettime(CLOCK_MONOTONIC)   the start of every deadline; the
 *                                    monotonic clock never goes back and is
 *                                    not moved when the wall clock is set
 *   pthread_condattr_setclock        makes pthread_cond_timedwait read its
 *                                    deadline on that clock
 *   pthread_cond_clockwait           names the clock at the call instead
 *   nanosleep                        a relative pause between jobs
 *   pthread_timedjoin_np             gives up on a worker that does not end
 *                                    (its deadline is on CLOCK_REALTIME)
 *
 * The worker waits at most IDLE_MS for a job: after that it reports that it
 * was idle and waits again, so a missing job shows as a message, not a hang.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#define JOBS 5
#define IDLE_MS 2000

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t job_ready;
static int pending;  /* jobs handed over, not yet taken */
static int stop;
static int done;

/* now + ms on the given clock */
static struct timespec after_ms(clockid_t clock, long ms)
{
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static long elapsed_us(const struct timespec *from, const struct timespec *to)
{
    return (long)(to->tv_sec - from->tv_sec) * 1000000L + (to->tv_nsec - from->tv_nsec) / 1000;
}

static void *worker(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        struct timespec deadline = after_ms(CLOCK_MONOTONIC, IDLE_MS);
        int rc = 0;
        while (pending == 0 && !stop && rc == 0)
            rc = pthread_cond_timedwait(&job_ready, &lock, &deadline);
        if (pending > 0) {
            pending--;
            done++;
            printf("worker: job %d done\n", done);
            /* The main thread waits on the same variable for pending == 0. */
            pthread_cond_broadcast(&job_ready);
        } else if (stop) {
            break;
        } else if (rc == ETIMEDOUT) {
            printf("worker: idle for %d ms\n", IDLE_MS);
        }
    }
    pthread_mutex_unlock(&lock);
    return (void *)0;
}

int main(void)
{
    pthread_condattr_t attr;
    pthread_t thread;
    struct timespec start, now, pause = {0, 20000000L}, join_deadline;
    struct timespec res;
    void *value = (void *)1;
    int i, rc;

    pthread_condattr_init(&attr);
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
        printf("monotonic condition variables are not available\n");
        return 1;
    }
    pthread_cond_init(&job_ready, &attr);
    pthread_condattr_destroy(&attr);

    clock_getres(CLOCK_MONOTONIC, &res);
    printf("monotonic clock resolution: %ld ns\n", res.tv_nsec);
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (pthread_create(&thread, NULL, worker, NULL) != 0)
        return 1;

    for (i = 0; i < JOBS; i++) {
        pthread_mutex_lock(&lock);
        pending++;
        pthread_cond_signal(&job_ready);
        pthread_mutex_unlock(&lock);
        nanosleep(&pause, NULL);
    }

    /* Wait until the worker has taken every job, 5 s at most, on the
     * monotonic clock named at the call. */
    {
        struct timespec deadline = after_ms(CLOCK_MONOTONIC, 5000);
        rc = 0;
        pthread_mutex_lock(&lock);
        while (pending > 0 && rc == 0)
            rc = pthread_cond_clockwait(&job_ready, &lock, CLOCK_MONOTONIC, &deadline);
        stop = 1;
        pthread_cond_broadcast(&job_ready);
        pthread_mutex_unlock(&lock);
        if (rc != 0)
            printf("the jobs were not taken in time (%d)\n", rc);
    }

    join_deadline = after_ms(CLOCK_REALTIME, 5000);
    rc = pthread_timedjoin_np(thread, &value, &join_deadline);
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (rc != 0) {
        printf("the worker did not end in time (%d)\n", rc);
        return 1;
    }
    printf("%d jobs in %ld ms\n", done, elapsed_us(&start, &now) / 1000);
    pthread_cond_destroy(&job_ready);
    return done == JOBS && value == (void *)0 ? 0 : 1;
}
