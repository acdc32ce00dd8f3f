/*
 * A work queue served by a pool of threads.
 *
 * The main thread puts jobs into a small ring buffer; a fixed pool of worker
 * threads takes them out and runs them. One mutex guards the whole queue, and
 * two condition variables say why a thread is waiting:
 *
 *   not_empty  a worker waits here while the queue holds no job;
 *   not_full   the producer waits here while every slot is taken.
 *
 * The rules that make this correct, and that every condition-variable program
 * follows:
 *   - the condition (count == 0, count == QUEUE_SLOTS, shutting_down) is only
 *     read or changed with the mutex held;
 *   - every wait sits in a loop that checks the condition again on waking:
 *     a wake-up means "look again", not "the condition is true";
 *   - whoever changes the condition signals the variable that waits on it.
 *
 * Shutting down: the producer sets shutting_down and broadcasts not_empty, so
 * that every idle worker wakes, finds the queue empty and leaves.
 *
 * Every wait here has a deadline, so that a fault in the program or in the
 * library shows up as a failure message and a non-zero exit, never a hang.
 */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#define WORKERS 4
#define QUEUE_SLOTS 8
#define JOBS 200
#define DEADLINE_SECONDS 20

/* A job: sum the squares 1..n. */
struct job {
    int n;
};

struct queue {
    pthread_mutex_t lock;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    struct job slots[QUEUE_SLOTS];
    int head;           /* next slot to take */
    int count;          /* jobs waiting in the ring */
    int shutting_down;  /* set once: no more jobs will come */
    long long total;    /* sum of every job's result, for the check at the end */
    int done;           /* jobs finished */
};

static struct queue queue;

/* Waits are bounded by an absolute deadline, as pthread_cond_timedwait wants. */
static struct timespec deadline_after(int seconds)
{
    struct timespec deadline;
    deadline.tv_sec = time(NULL) + seconds;
    deadline.tv_nsec = 0;
    return deadline;
}

static long long run_job(struct job job)
{
    long long sum = 0;
    for (int i = 1; i <= job.n; i++)
        sum += (long long)i * i;
    return sum;
}

static void *worker(void *arg)
{
    int id = *(int *)arg;
    struct timespec deadline = deadline_after(DEADLINE_SECONDS);
    int served = 0;

    pthread_mutex_lock(&queue.lock);
    for (;;) {
        while (queue.count == 0 && !queue.shutting_down) {
            if (pthread_cond_timedwait(&queue.not_empty, &queue.lock, &deadline) == ETIMEDOUT) {
                pthread_mutex_unlock(&queue.lock);
                fprintf(stderr, "worker %d: no job and no shutdown before the deadline\n", id);
                return (void *)1;
            }
        }
        if (queue.count == 0) /* shutting down and nothing left */
            break;

        struct job job = queue.slots[queue.head];
        queue.head = (queue.head + 1) % QUEUE_SLOTS;
        queue.count--;
        /* A slot is free now: the producer may be waiting for one. */
        pthread_cond_signal(&queue.not_full);

        /* Run the job without the lock, so that the others can work meanwhile. */
        pthread_mutex_unlock(&queue.lock);
        long long result = run_job(job);
        served++;
        pthread_mutex_lock(&queue.lock);

        queue.total += result;
        queue.done++;
    }
    pthread_mutex_unlock(&queue.lock);
    printf("worker %d served %d jobs\n", id, served);
    return NULL;
}

int main(void)
{
    pthread_t threads[WORKERS];
    int ids[WORKERS];
    int started = 0;
    int failed = 0;

    if (pthread_mutex_init(&queue.lock, NULL) != 0 ||
        pthread_cond_init(&queue.not_empty, NULL) != 0 ||
        pthread_cond_init(&queue.not_full, NULL) != 0) {
        fprintf(stderr, "cannot make the queue's mutex and condition variables\n");
        return 1;
    }

    for (int i = 0; i < WORKERS; i++) {
        ids[i] = i;
        if (pthread_create(&threads[i], NULL, worker, &ids[i]) != 0) {
            fprintf(stderr, "cannot start worker %d\n", i);
            failed = 1;
            break;
        }
        started++;
    }

    /* Produce: job k sums the squares up to k. */
    struct timespec deadline = deadline_after(DEADLINE_SECONDS);
    long long expected = 0;
    pthread_mutex_lock(&queue.lock);
    for (int k = 1; k <= JOBS && !failed; k++) {
        while (queue.count == QUEUE_SLOTS) {
            if (pthread_cond_timedwait(&queue.not_full, &queue.lock, &deadline) == ETIMEDOUT) {
                fprintf(stderr, "producer: the workers took no job before the deadline\n");
                failed = 1;
                break;
            }
        }
        if (failed)
            break;
        struct job job = {k};
        queue.slots[(queue.head + queue.count) % QUEUE_SLOTS] = job;
        queue.count++;
        expected += run_job(job);
        pthread_cond_signal(&queue.not_empty);
    }
    /* No more jobs: wake every idle worker so that each sees the flag. */
    queue.shutting_down = 1;
    pthread_cond_broadcast(&queue.not_empty);
    pthread_mutex_unlock(&queue.lock);

    for (int i = 0; i < started; i++) {
        void *status = NULL;
        if (pthread_join(threads[i], &status) != 0 || status != NULL)
            failed = 1;
    }

    pthread_cond_destroy(&queue.not_full);
    pthread_cond_destroy(&queue.not_empty);
    pthread_mutex_destroy(&queue.lock);

    if (failed || queue.done != JOBS || queue.total != expected) {
        fprintf(stderr, "work queue: FAILED (%d of %d jobs, total %lld, expected %lld)\n",
                queue.done, JOBS, queue.total, expected);
        return 1;
    }
    printf("work queue: %d jobs on %d workers, total %lld: ok\n", JOBS, WORKERS, queue.total);
    return 0;
}
