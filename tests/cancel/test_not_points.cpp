// Calls that are not cancellation points never act on a pending deferred
// cancel: a thread with a request pending gets through a blocked mutex lock and
// a run of such calls across every subsystem, and ends only at the next
// cancellation point.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

struct pending {
    pthread_mutex_t held;  // the main thread holds it while the cancel is sent
    volatile LONG ready, survived, returned;
    int failures;           // calls that did not return their success value
};

pthread_once_t once = PTHREAD_ONCE_INIT;
void run_once() {}

void *run_non_points(void *arg) {
    pending *p = static_cast<pending *>(arg);
    InterlockedExchange(&p->ready, 1);
    // Blocks until the main thread, having sent the cancel, unlocks.
    if (pthread_mutex_lock(&p->held) != 0) p->failures++;
    if (pthread_mutex_unlock(&p->held) != 0) p->failures++;

    pthread_spinlock_t spin;
    pthread_rwlock_t rwlock;
    pthread_barrier_t barrier;
    pthread_cond_t cond;
    sem_t sem;
    pthread_key_t key;
    struct timespec later = zt_deadline_in_ms(1000);
    struct sched_param param = {0};
    int results[] = {
        pthread_mutex_trylock(&p->held), pthread_mutex_unlock(&p->held),
        pthread_mutex_timedlock(&p->held, &later), pthread_mutex_unlock(&p->held),
        pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE), pthread_spin_lock(&spin),
        pthread_spin_unlock(&spin), pthread_spin_destroy(&spin),
        pthread_rwlock_init(&rwlock, nullptr), pthread_rwlock_rdlock(&rwlock),
        pthread_rwlock_unlock(&rwlock), pthread_rwlock_wrlock(&rwlock),
        pthread_rwlock_unlock(&rwlock), pthread_rwlock_timedwrlock(&rwlock, &later),
        pthread_rwlock_unlock(&rwlock), pthread_rwlock_destroy(&rwlock),
        pthread_barrier_init(&barrier, nullptr, 1),
        pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : -1,
        pthread_barrier_destroy(&barrier),
        pthread_cond_init(&cond, nullptr), pthread_cond_signal(&cond),
        pthread_cond_broadcast(&cond), pthread_cond_destroy(&cond),
        sem_init(&sem, 0, 0), sem_post(&sem), sem_trywait(&sem), sem_destroy(&sem),
        pthread_once(&once, run_once),
        pthread_key_create(&key, nullptr), pthread_setspecific(key, p),
        pthread_getspecific(key) == p ? 0 : -1, pthread_key_delete(key),
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param),
        pthread_kill(pthread_self(), 0), sched_yield(),
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr),
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr),
    };
    for (int result : results)
        if (result != 0) p->failures++;
    InterlockedExchange(&p->survived, 1);
    pthread_testcancel();
    InterlockedExchange(&p->returned, 1);
    return nullptr;
}

}  // namespace

TEST_CASE("a pending deferred cancel is not acted on by calls that are not cancellation points") {
    pending p;
    memset(&p, 0, sizeof p);
    REQUIRE(pthread_mutex_init(&p.held, nullptr) == 0);
    REQUIRE(pthread_mutex_lock(&p.held) == 0);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, run_non_points, &p) == 0);
    REQUIRE(zt_wait_for_flag(&p.ready));
    Sleep(20);  // gives the thread time to block in the lock; correct either way
    CHECK(pthread_cancel(thread) == 0);
    REQUIRE(pthread_mutex_unlock(&p.held) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(p.survived == 1);
    CHECK(p.failures == 0);
    CHECK(p.returned == 0);
    CHECK(pthread_mutex_destroy(&p.held) == 0);
}
