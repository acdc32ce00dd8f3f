/*
 * C11 threads: producers and consumers on a bounded queue, written with
 * <threads.h> alone (thrd_create, mtx_t, two cnd_t, thrd_join's int result).
 *
 * Two producers each put ITEMS numbers into a queue of QUEUE_SIZE slots; two
 * consumers take them out until every item is taken and add up what they
 * took. Each consumer's sum comes back as its thread's int result. Every wait
 * is a cnd_timedwait with a TIME_UTC deadline, so a lost wake-up ends in a
 * message and a non-zero exit instead of a hang.
 *
 *   x86_64-w64-mingw32-gcc -std=c11 -Ipath/to/zelk/include c11_threads.c \
 *       -Lpath/to/zelk/lib -lzelk -o c11_threads.exe
 */
#include <stdio.h>
#include <threads.h>
#include <time.h>

#define PRODUCERS 2
#define CONSUMERS 2
#define ITEMS 1000
#define QUEUE_SIZE 8
#define PATIENCE_S 10

static struct {
    mtx_t lock;
    cnd_t not_full;
    cnd_t not_empty;
    int slots[QUEUE_SIZE];
    int head;  /* next slot to take */
    int count; /* items in the queue */
    int taken; /* items taken so far, by every consumer */
    int failed;
} queue;

/* A deadline PATIENCE_S seconds from now on the TIME_UTC clock. */
static struct timespec patience(void) {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += PATIENCE_S;
    return deadline;
}

/* Waits on cond until ready() holds; 0 when the wait ran out or failed. */
static int wait_until(cnd_t *cond, int (*ready)(void)) {
    struct timespec deadline = patience();
    while (!ready()) {
        if (cnd_timedwait(cond, &queue.lock, &deadline) != thrd_success) {
            queue.failed = 1;
            return 0;
        }
    }
    return 1;
}

static int has_room(void) { return queue.count < QUEUE_SIZE || queue.failed; }
static int has_item_or_done(void) {
    return queue.count > 0 || queue.taken == PRODUCERS * ITEMS || queue.failed;
}

static int produce(void *arg) {
    int first = *(const int *)arg;
    int i;
    for (i = 0; i < ITEMS; ++i) {
        mtx_lock(&queue.lock);
        if (!wait_until(&queue.not_full, has_room) || queue.failed) {
            cnd_broadcast(&queue.not_empty);
            mtx_unlock(&queue.lock);
            return 1;
        }
        queue.slots[(queue.head + queue.count) % QUEUE_SIZE] = first + i;
        queue.count++;
        cnd_signal(&queue.not_empty);
        mtx_unlock(&queue.lock);
    }
    return 0;
}

/* Returns the sum of what it took. */
static int consume(void *arg) {
    int sum = 0;
    (void)arg;
    mtx_lock(&queue.lock);
    for (;;) {
        if (!wait_until(&queue.not_empty, has_item_or_done) || queue.failed) break;
        if (queue.count == 0) break; /* every item has been taken */
        sum += queue.slots[queue.head];
        queue.head = (queue.head + 1) % QUEUE_SIZE;
        queue.count--;
        queue.taken++;
        cnd_signal(&queue.not_full);
        /* The last item: wake the other consumers so that they see it. */
        if (queue.taken == PRODUCERS * ITEMS) cnd_broadcast(&queue.not_empty);
    }
    cnd_broadcast(&queue.not_full);
    cnd_broadcast(&queue.not_empty);
    mtx_unlock(&queue.lock);
    return sum;
}

int main(void) {
    thrd_t producers[PRODUCERS];
    thrd_t consumers[CONSUMERS];
    int firsts[PRODUCERS];
    long total = 0;
    long expected = 0;
    int i;

    if (mtx_init(&queue.lock, mtx_plain) != thrd_success || cnd_init(&queue.not_full) != thrd_success ||
        cnd_init(&queue.not_empty) != thrd_success) {
        fputs("c11_threads: could not make the queue\n", stderr);
        return 1;
    }
    for (i = 0; i < CONSUMERS; ++i)
        if (thrd_create(&consumers[i], consume, NULL) != thrd_success) {
            fputs("c11_threads: could not start a consumer\n", stderr);
            return 1;
        }
    for (i = 0; i < PRODUCERS; ++i) {
        firsts[i] = i * ITEMS;
        if (thrd_create(&producers[i], produce, &firsts[i]) != thrd_success) {
            fputs("c11_threads: could not start a producer\n", stderr);
            return 1;
        }
    }
    for (i = 0; i < PRODUCERS; ++i) {
        int failed = 1;
        thrd_join(producers[i], &failed);
        if (failed) queue.failed = 1;
    }
    for (i = 0; i < CONSUMERS; ++i) {
        int sum = 0;
        thrd_join(consumers[i], &sum);
        printf("consumer %d took items adding up to %d\n", i, sum);
        total += sum;
    }
    for (i = 0; i < PRODUCERS * ITEMS; ++i) expected += i;

    cnd_destroy(&queue.not_empty);
    cnd_destroy(&queue.not_full);
    mtx_destroy(&queue.lock);
    if (queue.failed || total != expected) {
        fprintf(stderr, "c11_threads: the consumers took %ld in all, not %ld\n", total, expected);
        return 1;
    }
    printf("%d items through a queue of %d: all taken once\n", PRODUCERS * ITEMS, QUEUE_SIZE);
    return 0;
}
