/*
 * A program built against an installed zelk, as a user would build it. It
 * proves that the installed headers are the ones the compiler found, whichever
 * of the three comes first, and that the installed library links and works.
 *
 * ZELK_CONSUMER_FIRST: 1 includes <pthread.h> first, 2 <sched.h>, 3 <semaphore.h>.
 * With ZELK_STATIC the program links the static library and attaches it itself.
 */
#if ZELK_CONSUMER_FIRST == 1
#define ZELK_CONSUMER_FIRST_NAME "pthread.h"
#include <pthread.h>
#elif ZELK_CONSUMER_FIRST == 2
#define ZELK_CONSUMER_FIRST_NAME "sched.h"
#include <sched.h>
#elif ZELK_CONSUMER_FIRST == 3
#define ZELK_CONSUMER_FIRST_NAME "semaphore.h"
#include <semaphore.h>
#else
#error "define ZELK_CONSUMER_FIRST to 1, 2 or 3"
#endif

#ifndef ZELK_PTHREAD_H
#error "the first threads header included is not zelk's"
#endif

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>

static pthread_mutex_t static_mutex = PTHREAD_MUTEX_INITIALIZER;
static int failures;

static void expect(const char *what, int rc, int wanted)
{
    if (rc == wanted) {
        printf("zelk-consumer: %s: ok\n", what);
    } else {
        printf("zelk-consumer: %s: got %d, wanted %d\n", what, rc, wanted);
        failures++;
    }
}

int main(void)
{
    pthread_t self;
    pthread_mutex_t mutex;

#ifdef ZELK_STATIC
    expect("process attach", pthread_zelk_process_attach_np(), 1);
    expect("thread attach", pthread_zelk_thread_attach_np(), 1);
#endif
    self = pthread_self();
    expect("pthread_self is not the null handle", self.record != 0, 1);
    expect("pthread_equal(self, self)", pthread_equal(self, pthread_self()) != 0, 1);

    expect("lock a statically initialised mutex", pthread_mutex_lock(&static_mutex), 0);
    expect("unlock it", pthread_mutex_unlock(&static_mutex), 0);
    expect("pthread_mutex_init", pthread_mutex_init(&mutex, NULL), 0);
    expect("lock", pthread_mutex_lock(&mutex), 0);
    expect("trylock while locked", pthread_mutex_trylock(&mutex), EBUSY);
    expect("unlock", pthread_mutex_unlock(&mutex), 0);
    expect("destroy", pthread_mutex_destroy(&mutex), 0);
    expect("ETIMEDOUT is the library's value", ETIMEDOUT, 10060);

#ifdef ZELK_STATIC
    expect("thread detach", pthread_zelk_thread_detach_np(), 1);
    expect("process detach", pthread_zelk_process_detach_np(), 1);
#endif
    if (failures == 0)
        printf("zelk-consumer: passed, zelk headers, " ZELK_CONSUMER_FIRST_NAME " first\n");
    return failures == 0 ? 0 : 1;
}
