/*
 * Producers and consumers on a bounded buffer, counted with semaphores.
 *
 * Two counting semaphores carry the whole protocol:
 *
 *   free_slots  how many slots of the ring are empty (starts at RING_SLOTS);
 *   filled      how many slots hold an item (starts at 0).
 *
 * A producer waits on free_slots (one fewer empty slot), writes an item, and
 * posts filled (one more item). A consumer does the reverse. The semaphores
 * alone make sure that nobody writes into a full ring or reads from an empty
 * one; a mutex is still needed because several producers (and several
 * consumers) share the ring's write (and read) position.
 *
 * Stopping: when the producers are done, the main thread puts one "stop" item
 * per consumer into the ring. A consumer that takes one leaves.
 *
 * sem_timedwait takes an absolute deadline and, like every sem_ function,
 * reports failure as -1 with the reason in errno. Every wait here has a
 * deadline, so that a fault ends in a message and a non-zero exit.
 */
#include <pthread.h>
#include <semaphore.h>
#include <errno.h>
#include <stdio.h>
#include <time.h>

#define PRODUCERS 2
#define CONSUMERS 3
#define ITEMS_PER_PRODUCER 500
#define RING_SLOTS 4
#define STOP (-1)
#define DEADLINE_SECONDS 20

static sem_t free_slots;
static sem_t filled;
static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
static int ring[RING_SLOTS];
static int write_at;
static int read_at;

static struct timespec deadline;

/* Waits for one unit of sem, until the deadline. Returns 0 or an errno value. */
static int take(sem_t *sem)
{
    while (sem_timedwait(sem, &deadline) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

static int put_item(int item)
{
    int rc = take(&free_slots);
    if (rc != 0)
        return rc;
    pthread_mutex_lock(&ring_lock);
    ring[write_at] = item;
    write_at = (write_at + 1) % RING_SLOTS;
    pthread_mutex_unlock(&ring_lock);
    return sem_post(&filled) == 0 ? 0 : errno;
}

static int get_item(int *item)
{
    int rc = take(&filled);
    if (rc != 0)
        return rc;
    pthread_mutex_lock(&ring_lock);
    *item = ring[read_at];
    read_at = (read_at + 1) % RING_SLOTS;
    pthread_mutex_unlock(&ring_lock);
    return sem_post(&free_slots) == 0 ? 0 : errno;
}

struct producer {
    int first;   /* the items are first, first + 1, ... */
    int error;
};

struct consumer {
    long long sum;
    int count;
    int error;
};

static void *produce(void *arg)
{
    struct producer *self = arg;
    for (int i = 0; i < ITEMS_PER_PRODUCER && self->error == 0; i++)
        self->error = put_item(self->first + i);
    return NULL;
}

static void *consume(void *arg)
{
    struct consumer *self = arg;
    for (;;) {
        int item;
        self->error = get_item(&item);
        if (self->error != 0 || item == STOP)
            return NULL;
        self->sum += item;
        self->count++;
    }
}

int main(void)
{
    pthread_t producers[PRODUCERS], consumers[CONSUMERS];
    struct producer made[PRODUCERS] = {{0, 0}};
    struct consumer used[CONSUMERS] = {{0, 0, 0}};
    long long expected = 0;
    int failed = 0;

    deadline.tv_sec = time(NULL) + DEADLINE_SECONDS;
    deadline.tv_nsec = 0;

    if (sem_init(&free_slots, 0, RING_SLOTS) != 0 || sem_init(&filled, 0, 0) != 0) {
        perror("sem_init");
        return 1;
    }

    for (int c = 0; c < CONSUMERS; c++) {
        if (pthread_create(&consumers[c], NULL, consume, &used[c]) != 0) {
            fprintf(stderr, "cannot start consumer %d\n", c);
            return 1;
        }
    }
    for (int p = 0; p < PRODUCERS; p++) {
        made[p].first = 1 + p * ITEMS_PER_PRODUCER;
        for (int i = 0; i < ITEMS_PER_PRODUCER; i++)
            expected += made[p].first + i;
        if (pthread_create(&producers[p], NULL, produce, &made[p]) != 0) {
            fprintf(stderr, "cannot start producer %d\n", p);
            return 1;
        }
    }

    for (int p = 0; p < PRODUCERS; p++) {
        pthread_join(producers[p], NULL);
        if (made[p].error != 0) {
            fprintf(stderr, "producer %d: error %d\n", p, made[p].error);
            failed = 1;
        }
    }
    /* Every real item is in the ring or taken: now one stop item per consumer. */
    for (int c = 0; c < CONSUMERS; c++) {
        int rc = put_item(STOP);
        if (rc != 0) {
            fprintf(stderr, "cannot queue a stop item: error %d\n", rc);
            return 1; /* a consumer would wait until its deadline: leave now */
        }
    }

    long long sum = 0;
    int count = 0;
    for (int c = 0; c < CONSUMERS; c++) {
        pthread_join(consumers[c], NULL);
        if (used[c].error != 0) {
            fprintf(stderr, "consumer %d: error %d\n", c, used[c].error);
            failed = 1;
        }
        printf("consumer %d took %d items\n", c, used[c].count);
        sum += used[c].sum;
        count += used[c].count;
    }

    /* Both semaphores are back where they started: the ring is empty. */
    int free_count = -1, filled_count = -1;
    sem_getvalue(&free_slots, &free_count);
    sem_getvalue(&filled, &filled_count);
    sem_destroy(&filled);
    sem_destroy(&free_slots);

    if (failed || count != PRODUCERS * ITEMS_PER_PRODUCER || sum != expected ||
        free_count != RING_SLOTS || filled_count != 0) {
        fprintf(stderr, "semaphore pipeline: FAILED (%d items, sum %lld, expected %lld, "
                        "free %d, filled %d)\n", count, sum, expected, free_count, filled_count);
        return 1;
    }
    printf("semaphore pipeline: %d items through %d slots: ok\n", count, RING_SLOTS);
    return 0;
}
