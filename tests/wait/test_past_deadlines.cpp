// A deadline already in the past: every timed wait tries once, succeeds when it
// need not wait and reports ETIMEDOUT when it would have to.
#include <catch2/catch.hpp>

#include <errno.h>

#include "zelk_test.h"

namespace {

// Runs one table of timed calls against a mutex, a read-write lock and a semaphore, with a
// deadline one second in the past. Each row gets freshly made objects, brings them into the wanted
// state with prepare, makes its attempt and compares the error code. The holds taken by prepare
// and by a successful attempt are then released, so that the objects can be destroyed.
struct objects {
    pthread_mutex_t mutex;
    pthread_rwlock_t rwlock;
    sem_t sem;
};

enum target { MUTEX, RWLOCK, SEM };

struct timed_case {
    const char *call;
    target on;
    int prepared_holds;          // holds that prepare takes on this thread
    void (*prepare)(objects *);
    int (*attempt)(objects *, const struct timespec *);
    int expected;
};

// The pthread_ calls return their error, while the sem_ calls return -1 and set errno. This brings
// both to one form, so a single expected field serves the whole table.
int sem_result(int rc) { return rc == 0 ? 0 : errno; }

void nothing(objects *) {}

}  // namespace

TEST_CASE("a deadline in the past takes a free object at once and times out on a taken one") {
    static const timed_case cases[] = {
        {"mutex_timedlock(free)", MUTEX, 0, nothing,
         [](objects *o, const struct timespec *t) { return pthread_mutex_timedlock(&o->mutex, t); }, 0},
        {"mutex_timedlock(held)", MUTEX, 1, [](objects *o) { pthread_mutex_lock(&o->mutex); },
         [](objects *o, const struct timespec *t) { return pthread_mutex_timedlock(&o->mutex, t); }, ETIMEDOUT},
        {"rwlock_timedrdlock(free)", RWLOCK, 0, nothing,
         [](objects *o, const struct timespec *t) { return pthread_rwlock_timedrdlock(&o->rwlock, t); }, 0},
        {"rwlock_timedrdlock(read-held)", RWLOCK, 1, [](objects *o) { pthread_rwlock_rdlock(&o->rwlock); },
         [](objects *o, const struct timespec *t) { return pthread_rwlock_timedrdlock(&o->rwlock, t); }, 0},
        {"rwlock_timedrdlock(write-held)", RWLOCK, 1, [](objects *o) { pthread_rwlock_wrlock(&o->rwlock); },
         [](objects *o, const struct timespec *t) { return pthread_rwlock_timedrdlock(&o->rwlock, t); }, ETIMEDOUT},
        {"rwlock_timedwrlock(free)", RWLOCK, 0, nothing,
         [](objects *o, const struct timespec *t) { return pthread_rwlock_timedwrlock(&o->rwlock, t); }, 0},
        {"rwlock_timedwrlock(read-held)", RWLOCK, 1, [](objects *o) { pthread_rwlock_rdlock(&o->rwlock); },
         [](objects *o, const struct timespec *t) { return pthread_rwlock_timedwrlock(&o->rwlock, t); }, ETIMEDOUT},
        {"sem_timedwait(one unit)", SEM, 0, [](objects *o) { sem_post(&o->sem); },
         [](objects *o, const struct timespec *t) { return sem_result(sem_timedwait(&o->sem, t)); }, 0},
        {"sem_timedwait(no unit)", SEM, 0, nothing,
         [](objects *o, const struct timespec *t) { return sem_result(sem_timedwait(&o->sem, t)); }, ETIMEDOUT},
    };
    for (const timed_case &c : cases) {
        INFO(c.call);
        objects o;
        REQUIRE(pthread_mutex_init(&o.mutex, nullptr) == 0);
        REQUIRE(pthread_rwlock_init(&o.rwlock, nullptr) == 0);
        REQUIRE(sem_init(&o.sem, 0, 0) == 0);
        c.prepare(&o);
        // Made after prepare, which uses untimed calls and so does not depend on it.
        struct timespec past = zt_deadline_in_ms(-1000);
        CHECK(c.attempt(&o, &past) == c.expected);
        // A successful lock attempt adds one hold to those of prepare; a semaphore has nothing to
        // unlock. The read-held timedrdlock row needs 1 + 1 = 2 unlocks, while the held mutex row
        // needs 1 + 0 = 1, because its attempt timed out.
        int holds = c.prepared_holds + (c.expected == 0 && c.on != SEM ? 1 : 0);
        for (int i = 0; i < holds; i++)
            CHECK((c.on == MUTEX ? pthread_mutex_unlock(&o.mutex) : pthread_rwlock_unlock(&o.rwlock)) == 0);
        CHECK(pthread_mutex_destroy(&o.mutex) == 0);
        CHECK(pthread_rwlock_destroy(&o.rwlock) == 0);
        CHECK(sem_destroy(&o.sem) == 0);
    }
}
