/*
 * A threaded program as it is written for Linux: it includes <pthread.h> and
 * nothing of zelk's, and is built the way such programs are (-pthread, or
 * CMake's find_package(Threads) and Threads::Threads). Four workers add to a
 * counter under a mutex and the last one to finish signals a condition
 * variable that main waits on; a key's destructor runs as each worker ends.
 * The program says whose <pthread.h> it was compiled with, so that the build
 * test can tell zelk's from another threads library's.
 */
#include <pthread.h>
#include <stdio.h>

#define WORKERS 4
#define ROUNDS 1000

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t all_done = PTHREAD_COND_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_key_t key;
static int counter, finished, destructor_runs, once_runs;

static void count_destructor(void *value)
{
    (void)value;
    pthread_mutex_lock(&lock);
    destructor_runs++;
    pthread_mutex_unlock(&lock);
}

static void make_key(void)
{
    once_runs++;
    pthread_key_create(&key, count_destructor);
}

static void *worker(void *arg)
{
    int i;
    pthread_once(&once, make_key);
    pthread_setspecific(key, arg);
    for (i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&lock);
        counter++;
        pthread_mutex_unlock(&lock);
    }
    pthread_mutex_lock(&lock);
    if (++finished == WORKERS)
        pthread_cond_signal(&all_done);
    pthread_mutex_unlock(&lock);
    return arg;
}

int main(void)
{
    pthread_t threads[WORKERS];
    int ids[WORKERS];
    int i, failures = 0;

    for (i = 0; i < WORKERS; i++) {
        ids[i] = i;
        if (pthread_create(&threads[i], NULL, worker, &ids[i]) != 0) {
            printf("threads-consumer: pthread_create failed\n");
            return 1;
        }
    }
    pthread_mutex_lock(&lock);
    while (finished < WORKERS)
        pthread_cond_wait(&all_done, &lock);
    pthread_mutex_unlock(&lock);
    for (i = 0; i < WORKERS; i++) {
        void *value = NULL;
        if (pthread_join(threads[i], &value) != 0 || value != &ids[i])
            failures++;
    }
    if (counter != WORKERS * ROUNDS || destructor_runs != WORKERS || once_runs != 1)
        failures++;
    printf("threads-consumer: counter %d, destructors %d, once %d\n", counter, destructor_runs, once_runs);
#ifdef ZELK_PTHREAD_H
    printf("threads-consumer: <pthread.h> is zelk's\n");
#else
    printf("threads-consumer: <pthread.h> is not zelk's\n");
#endif
    if (failures == 0)
        printf("threads-consumer: passed\n");
    return failures == 0 ? 0 : 1;
}
