// Bad input over the whole API: null pointers, destroyed handles, sentinels
// where none is allowed, stale pthread_t handles and out-of-range values. Each
// call must return the documented error, not crash, and leave its object as it
// was. sem_ and sched_ calls report through errno; the table folds that into
// one error number (0 for success).
#include <catch2/catch.hpp>

#include <errno.h>
#include <string.h>

#include <semaphore.h>

#include "zelk_test.h"

namespace {

// The argument, and so the call under test, is evaluated before the body reads errno, so errno
// still holds what that call left. An rc of 0 gives 0 without looking at errno, since a successful
// call may leave an old value there. A sem_post that returns -1 with EINVAL gives EINVAL; one that
// wrongly succeeds gives 0 and fails its row.
int sem_result(int rc) { return rc == 0 ? 0 : errno; }

// Start routine that ends at once. Handing its argument back leaves nothing to free and no state
// shared with the creator.
void *return_arg(void *arg) { return arg; }

// One row of the table. attempt is a plain function pointer, so a row's lambda can't capture
// anything: it has to build, use and clean up its own objects, and a value it wants to look at
// must be folded into the one int it returns.
struct bad_input {
    const char *call;
    int (*attempt)();
    int expected;
};

// Makes a handle that was once real. The join has succeeded by the time the handle is returned, so
// the thread has ended and its handle is used up. A REQUIRE that fails here ends the calling test
// case, so callers never go on with an uninitialised pthread_t.
pthread_t stale_thread() {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_arg, nullptr) == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    return thread;
}

// Clears the handle byte by byte, so the test needs no knowledge of whether pthread_t is a
// pointer, an integer or a struct. Unlike the result of stale_thread, this value comes from no
// pthread_create.
pthread_t null_thread() {
    pthread_t thread;
    memset(&thread, 0, sizeof thread);
    return thread;
}

}  // namespace

// In the table a "destroyed" object is a handle variable set to nullptr, which is told apart from
// the static initialisers. Where a row builds a real object first, only one argument is bad, so
// the expected code can be traced to that argument. The expected value is the exact error, so a
// call that fails for another reason fails its row too.
TEST_CASE("calls on null pointers, null handles and sentinels return their documented errors") {
    static const bad_input table[] = {
        // mutexes
        {"mutex_init(NULL)", [] { return pthread_mutex_init(nullptr, nullptr); }, EINVAL},
        {"mutex_lock(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_lock(&m); }, EINVAL},
        {"mutex_trylock(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_trylock(&m); }, EINVAL},
        {"mutex_timedlock(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_timedlock(&m, nullptr); }, EINVAL},
        {"mutex_unlock(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_unlock(&m); }, EINVAL},
        {"mutex_destroy(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_destroy(&m); }, EINVAL},
        {"mutex_unlock(never-locked static)", [] { pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER; return pthread_mutex_unlock(&m); }, EINVAL},
        {"mutex_unlock(free normal)", [] {
             // This mutex is initialised but not locked, and the expected answer is EPERM. The
             // never-locked static mutex in the row above gives EINVAL instead, so the two states
             // must not be merged.
             pthread_mutex_t m; pthread_mutex_init(&m, nullptr);
             // The result is kept in rc before the clean-up, so the destroy can't replace it. The
             // other rows that build an object follow the same order.
             int rc = pthread_mutex_unlock(&m); pthread_mutex_destroy(&m); return rc; }, EPERM},
        // synchronisation attribute objects
        {"mutexattr_destroy(NULL)", [] { return pthread_mutexattr_destroy(nullptr); }, EINVAL},
        {"mutexattr_destroy(destroyed)", [] { pthread_mutexattr_t a = nullptr; return pthread_mutexattr_destroy(&a); }, EINVAL},
        {"mutexattr_settype(NULL)", [] { return pthread_mutexattr_settype(nullptr, 0); }, EINVAL},
        {"mutexattr_settype(3)", [] {
             // The attribute object is valid, which leaves the type as the one thing to refuse.
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_settype(&a, 3); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_settype(-1)", [] {
             // The partner of the row for 3: a range check that looked at the upper end alone
             // would let -1 through, as the type is a signed int.
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_settype(&a, -1); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_gettype(out NULL)", [] {
             // The attribute object is live here, so EINVAL has to come from the check of the
             // output pointer.
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_gettype(&a, nullptr); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_setpshared(2)", [] {
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_setpshared(&a, 2); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_setrobust(NULL)", [] { return pthread_mutexattr_setrobust(nullptr, PTHREAD_MUTEX_ROBUST); }, EINVAL},
        {"mutexattr_setrobust(2)", [] {
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_setrobust(&a, 2); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_getrobust(destroyed)", [] { pthread_mutexattr_t a = nullptr; int v; return pthread_mutexattr_getrobust(&a, &v); }, EINVAL},
        {"mutexattr_getrobust(out NULL)", [] {
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_getrobust(&a, nullptr); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutex_consistent(NULL)", [] { return pthread_mutex_consistent(nullptr); }, EINVAL},
        {"mutex_consistent(destroyed)", [] { pthread_mutex_t m = nullptr; return pthread_mutex_consistent(&m); }, EINVAL},
        {"mutex_consistent(static)", [] { pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER; return pthread_mutex_consistent(&m); }, EINVAL},
        {"mutex_consistent(not robust)", [] {
             // The mutex is locked by the caller before the call, so the refusal can't be put down
             // to a mutex nobody holds: what is missing is the robust attribute. It is unlocked
             // again before the destroy.
             pthread_mutex_t m; pthread_mutex_init(&m, nullptr); pthread_mutex_lock(&m);
             int rc = pthread_mutex_consistent(&m); pthread_mutex_unlock(&m); pthread_mutex_destroy(&m); return rc; }, EINVAL},
        {"condattr_getpshared(destroyed)", [] { pthread_condattr_t a = nullptr; int v; return pthread_condattr_getpshared(&a, &v); }, EINVAL},
        {"condattr_destroy(NULL)", [] { return pthread_condattr_destroy(nullptr); }, EINVAL},
        {"rwlockattr_setpshared(NULL)", [] { return pthread_rwlockattr_setpshared(nullptr, 0); }, EINVAL},
        {"barrierattr_getpshared(out NULL)", [] {
             // A live attribute object again, with the null output pointer as its only bad
             // argument.
             pthread_barrierattr_t a; pthread_barrierattr_init(&a);
             int rc = pthread_barrierattr_getpshared(&a, nullptr); pthread_barrierattr_destroy(&a); return rc; }, EINVAL},
        // spin locks
        {"spin_init(NULL)", [] { return pthread_spin_init(nullptr, 0); }, EINVAL},
        {"spin_lock(NULL)", [] { return pthread_spin_lock(nullptr); }, EINVAL},
        {"spin_trylock(destroyed)", [] { pthread_spinlock_t s = nullptr; return pthread_spin_trylock(&s); }, EINVAL},
        {"spin_unlock(destroyed)", [] { pthread_spinlock_t s = nullptr; return pthread_spin_unlock(&s); }, EINVAL},
        {"spin_unlock(never-locked static)", [] { pthread_spinlock_t s = ZELK_SPINLOCK_INITIALIZER; return pthread_spin_unlock(&s); }, EPERM},
        {"spin_destroy(destroyed)", [] { pthread_spinlock_t s = nullptr; return pthread_spin_destroy(&s); }, EINVAL},
        // read-write locks
        {"rwlock_init(NULL)", [] { return pthread_rwlock_init(nullptr, nullptr); }, EINVAL},
        {"rwlock_init(shared attributes)", [] {
             // The attribute object takes PTHREAD_PROCESS_SHARED; the refusal is expected later,
             // from the init that is given these attributes.
             pthread_rwlockattr_t a; pthread_rwlockattr_init(&a); pthread_rwlockattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
             // The lock variable is deliberately given no value of its own. Only the failing init
             // can make it null, which the next line requires.
             pthread_rwlock_t l; int rc = pthread_rwlock_init(&l, &a); pthread_rwlockattr_destroy(&a);
             // Folds two conditions into one result. With l null the row returns rc, to be
             // compared with ENOSYS; with any other l it returns -1, which is no row's expected
             // value, so the row fails even if the error code was right.
             return l == nullptr ? rc : -1; }, ENOSYS},
        {"rwlock_rdlock(NULL)", [] { return pthread_rwlock_rdlock(nullptr); }, EINVAL},
        {"rwlock_wrlock(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_wrlock(&l); }, EINVAL},
        {"rwlock_tryrdlock(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_tryrdlock(&l); }, EINVAL},
        {"rwlock_trywrlock(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_trywrlock(&l); }, EINVAL},
        {"rwlock_timedrdlock(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_timedrdlock(&l, nullptr); }, EINVAL},
        {"rwlock_unlock(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_unlock(&l); }, EINVAL},
        {"rwlock_unlock(never-locked static)", [] { pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER; return pthread_rwlock_unlock(&l); }, 0},
        {"rwlock_destroy(destroyed)", [] { pthread_rwlock_t l = nullptr; return pthread_rwlock_destroy(&l); }, EINVAL},
        // one-time initialisation
        {"once(NULL control)", [] { return pthread_once(nullptr, [] {}); }, EINVAL},
        {"once(NULL routine)", [] { pthread_once_t o = PTHREAD_ONCE_INIT; return pthread_once(&o, nullptr); }, EINVAL},
        // thread attributes
        {"attr_init(NULL)", [] { return pthread_attr_init(nullptr); }, EINVAL},
        {"attr_destroy(destroyed)", [] { pthread_attr_t a = nullptr; return pthread_attr_destroy(&a); }, EINVAL},
        {"attr_getdetachstate(destroyed)", [] {
             // The -7 is a marker that is no detach state, so the row can tell whether the getter
             // wrote to its output.
             pthread_attr_t a = nullptr; int state = -7;
             int rc = pthread_attr_getdetachstate(&a, &state);
             // This getter must do two things for a destroyed attribute object: return EINVAL and
             // still store PTHREAD_CREATE_DETACHED. If state is still -7, the row returns -1 and
             // fails. The cancel-state rows further down require the opposite, an output left
             // alone.
             return state == PTHREAD_CREATE_DETACHED ? rc : -1; }, EINVAL},
        {"attr_setdetachstate(2)", [] {
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setdetachstate(&a, 2); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_setschedparam(NULL param)", [] {
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setschedparam(&a, nullptr); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_setschedparam(16)", [] {
             // The expected EINVAL puts 16 outside the accepted priorities. The rows for
             // pthread_setschedparam, pthread_setschedprio, sched_setparam and the mutex priority
             // ceiling use the same number, so a change to the limit has to be made in all of
             // them.
             pthread_attr_t a; pthread_attr_init(&a); struct sched_param p; p.sched_priority = 16;
             int rc = pthread_attr_setschedparam(&a, &p); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_setscope(process)", [] {
             // ENOTSUP is for a value that is known but not offered, while EINVAL is for a value
             // that has no meaning. Process scope is of the first sort.
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setscope(&a, PTHREAD_SCOPE_PROCESS); pthread_attr_destroy(&a); return rc; }, ENOTSUP},
        {"attr_setschedpolicy(SCHED_FIFO)", [] {
             // SCHED_FIFO is a known policy, so the attribute call answers ENOTSUP. The same
             // policy given to sched_setscheduler is expected to answer ENOSYS, so the two can't
             // share one error path unchanged.
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setschedpolicy(&a, SCHED_FIFO); pthread_attr_destroy(&a); return rc; }, ENOTSUP},
        {"attr_setschedpolicy(3)", [] {
             // Policy 3 names nothing the library knows, hence EINVAL rather than the ENOTSUP of
             // the row above.
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setschedpolicy(&a, 3); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_setinheritsched(2)", [] {
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setinheritsched(&a, 2); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_getinheritsched(out NULL)", [] {
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_getinheritsched(&a, nullptr); pthread_attr_destroy(&a); return rc; }, EINVAL},
        // threads, join, detach, scheduling
        {"join(null handle)", [] { return pthread_join(null_thread(), nullptr); }, ESRCH},
        {"detach(null handle)", [] { return pthread_detach(null_thread()); }, ESRCH},
        {"kill(null handle)", [] { return pthread_kill(null_thread(), 0); }, ESRCH},
        {"cancel(null handle)", [] { return pthread_cancel(null_thread()); }, ESRCH},
        // The main thread's implicit record is detached, which join checks first.
        {"join(main thread from itself)", [] { return pthread_join(pthread_self(), nullptr); }, EINVAL},
        {"kill(self, 23)", [] { return pthread_kill(pthread_self(), 23); }, EINVAL},
        {"kill(self, SIGKILL)", [] { return pthread_kill(pthread_self(), 9); }, EINVAL},
        {"setschedparam(policy 3)", [] { struct sched_param p = {0}; return pthread_setschedparam(pthread_self(), 3, &p); }, EINVAL},
        {"setschedparam(SCHED_RR)", [] { struct sched_param p = {0}; return pthread_setschedparam(pthread_self(), SCHED_RR, &p); }, ENOTSUP},
        {"setschedparam(NULL param)", [] { return pthread_setschedparam(pthread_self(), SCHED_OTHER, nullptr); }, EINVAL},
        {"setschedparam(priority 16)", [] { struct sched_param p = {16}; return pthread_setschedparam(pthread_self(), SCHED_OTHER, &p); }, EINVAL},
        {"getschedparam(out NULL)", [] { struct sched_param p; return pthread_getschedparam(pthread_self(), nullptr, &p); }, EINVAL},
        {"sched_get_priority_max(3)", [] { return sem_result(sched_get_priority_max(3) == -1 ? -1 : 0); }, EINVAL},
        {"sched_get_priority_min(-1)", [] { return sem_result(sched_get_priority_min(-1) == -1 ? -1 : 0); }, EINVAL},
        {"sched_setscheduler(SCHED_FIFO)", [] { struct sched_param p = {0}; return sem_result(sched_setscheduler(0, SCHED_FIFO, &p)); }, ENOSYS},
        {"sched_setscheduler(policy 3)", [] { struct sched_param p = {0}; return sem_result(sched_setscheduler(0, 3, &p)); }, EINVAL},
        {"sched_setscheduler(NULL param)", [] { return sem_result(sched_setscheduler(0, SCHED_OTHER, nullptr)); }, EINVAL},
        {"sched_setscheduler(priority 16)", [] { struct sched_param p = {16}; return sem_result(sched_setscheduler(0, SCHED_OTHER, &p)); }, EINVAL},
        // thread names
        {"setname_np(NULL name)", [] { return pthread_setname_np(pthread_self(), nullptr); }, EINVAL},
        {"setname_np(16 bytes)", [] { return pthread_setname_np(pthread_self(), "0123456789abcdef"); }, ERANGE},
        {"setname_np(null handle)", [] { return pthread_setname_np(null_thread(), "x"); }, ESRCH},
        {"getname_np(NULL buffer)", [] { return pthread_getname_np(pthread_self(), nullptr, 16); }, EINVAL},
        {"getname_np(15-byte buffer)", [] { char b[15]; return pthread_getname_np(pthread_self(), b, sizeof b); }, ERANGE},
        {"getname_np(null handle)", [] { char b[16]; return pthread_getname_np(null_thread(), b, sizeof b); }, ESRCH},
        // stacks, scheduling queries, protocols, kinds, affinity
        {"attr_setstacksize(below the minimum)", [] {
             // One byte under the limit is the largest size that must be refused, so a check
             // written with the wrong comparison shows up here.
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setstacksize(&a, PTHREAD_STACK_MIN - 1); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_setstack(NULL address)", [] {
             // The size is exactly the permitted minimum, which leaves the null address as the
             // reason for the refusal.
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setstack(&a, nullptr, PTHREAD_STACK_MIN); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_getstack(out NULL)", [] {
             // size is a real output and needs no starting value; the address output is the null
             // one.
             pthread_attr_t a; pthread_attr_init(&a); size_t size;
             int rc = pthread_attr_getstack(&a, nullptr, &size); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_getguardsize(destroyed)", [] { pthread_attr_t a = nullptr; size_t size; return pthread_attr_getguardsize(&a, &size); }, EINVAL},
        {"create(stack address alone)", [] {
             // The stack is static because a block of PTHREAD_STACK_MIN bytes would otherwise sit
             // on the stack of the thread that runs the test. The attribute object starts from its
             // defaults, with no stack size set by the row.
             static char stack[PTHREAD_STACK_MIN]; pthread_attr_t a; pthread_attr_init(&a);
             // The address passed is one past the end of the array, the top of a stack that grows
             // down. It is given through pthread_attr_setstackaddr alone, without the size that
             // pthread_attr_setstack would take with it.
             pthread_attr_setstackaddr(&a, stack + sizeof stack); pthread_t t;
             // The refusal comes from pthread_create, not from the setter. As no thread is made, t
             // is never given a value to join and the array is never run on.
             int rc = pthread_create(&t, &a, return_arg, nullptr); pthread_attr_destroy(&a); return rc; }, ENOTSUP},
        {"getattr_np(NULL)", [] { return pthread_getattr_np(pthread_self(), nullptr); }, EINVAL},
        {"getattr_np(null handle)", [] { pthread_attr_t a; return pthread_getattr_np(null_thread(), &a); }, ESRCH},
        {"setschedprio(16)", [] { return pthread_setschedprio(pthread_self(), 16); }, EINVAL},
        {"setschedprio(null handle)", [] { return pthread_setschedprio(null_thread(), 0); }, ESRCH},
        {"sched_getparam(NULL)", [] { return sem_result(sched_getparam(0, nullptr)); }, EINVAL},
        {"sched_setparam(NULL)", [] { return sem_result(sched_setparam(0, nullptr)); }, EINVAL},
        {"sched_setparam(16)", [] { struct sched_param p = {16}; return sem_result(sched_setparam(0, &p)); }, EINVAL},
        {"sched_rr_get_interval(NULL)", [] { return sem_result(sched_rr_get_interval(0, nullptr)); }, EINVAL},
        {"mutexattr_setprotocol(INHERIT)", [] {
             // Priority inheritance is a known protocol that isn't offered, so it gives ENOTSUP;
             // the unknown protocol 3 in the next row gives EINVAL.
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT); pthread_mutexattr_destroy(&a); return rc; }, ENOTSUP},
        {"mutexattr_setprotocol(3)", [] {
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_setprotocol(&a, 3); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutexattr_getprotocol(destroyed)", [] { pthread_mutexattr_t a = nullptr; int v; return pthread_mutexattr_getprotocol(&a, &v); }, EINVAL},
        {"mutexattr_setprioceiling(16)", [] {
             pthread_mutexattr_t a; pthread_mutexattr_init(&a);
             int rc = pthread_mutexattr_setprioceiling(&a, 16); pthread_mutexattr_destroy(&a); return rc; }, EINVAL},
        {"mutex_getprioceiling(NULL)", [] { int v; return pthread_mutex_getprioceiling(nullptr, &v); }, EINVAL},
        {"mutex_setprioceiling(destroyed)", [] { pthread_mutex_t m = nullptr; int v; return pthread_mutex_setprioceiling(&m, 0, &v); }, EINVAL},
        {"rwlockattr_setkind_np(PREFER_READER)", [] {
             // Preferring readers is a valid request the library declines, so ENOTSUP is expected
             // and not EINVAL.
             pthread_rwlockattr_t a; pthread_rwlockattr_init(&a);
             int rc = pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_READER_NP); pthread_rwlockattr_destroy(&a); return rc; }, ENOTSUP},
        {"rwlockattr_getkind_np(NULL)", [] { int v; return pthread_rwlockattr_getkind_np(nullptr, &v); }, EINVAL},
        {"setaffinity_np(empty set)", [] { cpu_set_t s; CPU_ZERO(&s); return pthread_setaffinity_np(pthread_self(), sizeof s, &s); }, EINVAL},
        {"setaffinity_np(null handle)", [] { cpu_set_t s; CPU_ZERO(&s); CPU_SET(0, &s); return pthread_setaffinity_np(null_thread(), sizeof s, &s); }, ESRCH},
        {"getaffinity_np(NULL set)", [] { return pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), nullptr); }, EINVAL},
        {"attr_setaffinity_np(NULL set)", [] {
             pthread_attr_t a; pthread_attr_init(&a);
             int rc = pthread_attr_setaffinity_np(&a, sizeof(cpu_set_t), nullptr); pthread_attr_destroy(&a); return rc; }, EINVAL},
        {"attr_getaffinity_np(0 bytes)", [] {
             // The set pointer is good and the size is 0, so this row covers the size check apart
             // from the null check in the row above.
             pthread_attr_t a; pthread_attr_init(&a); cpu_set_t s;
             int rc = pthread_attr_getaffinity_np(&a, 0, &s); pthread_attr_destroy(&a); return rc; }, EINVAL},
        // keys and cancellation
        {"setspecific(NULL key)", [] { return pthread_setspecific(nullptr, "x"); }, 0},
        {"key_delete(NULL)", [] { return pthread_key_delete(nullptr); }, 0},
        {"setcancelstate(2)", [] {
             // old starts as -7, a value no cancel state has. A refused call must leave it so: if
             // the previous state is stored before the new one is checked, old changes, the row
             // returns -1 and the comparison with EINVAL fails.
             int old = -7; int rc = pthread_setcancelstate(2, &old); return old == -7 ? rc : -1; }, EINVAL},
        {"setcanceltype(2)", [] {
             // The same marker test for the cancel type, which has its own setter and so its own
             // order of check and store.
             int old = -7; int rc = pthread_setcanceltype(2, &old); return old == -7 ? rc : -1; }, EINVAL},
        {"CancelableTimedWait(null handle)", [] { return pthreadCancelableTimedWait(nullptr, 0); }, EINVAL},
        {"delay_np(NULL)", [] { return pthread_delay_np(nullptr); }, EINVAL},
        // semaphores
        {"sem_init(shared)", [] { sem_t s; return sem_result(sem_init(&s, 1, 0x80000000u)); }, EPERM},
        {"sem_init(value too large)", [] { sem_t s; return sem_result(sem_init(&s, 0, 0x80000000u)); }, EINVAL},
        {"sem_destroy(NULL)", [] { return sem_result(sem_destroy(nullptr)); }, EINVAL},
        {"sem_wait(destroyed)", [] { sem_t s = nullptr; return sem_result(sem_wait(&s)); }, EINVAL},
        {"sem_timedwait(destroyed)", [] { sem_t s = nullptr; return sem_result(sem_timedwait(&s, nullptr)); }, EINVAL},
        {"sem_trywait(destroyed)", [] { sem_t s = nullptr; return sem_result(sem_trywait(&s)); }, EINVAL},
        {"sem_post(destroyed)", [] { sem_t s = nullptr; return sem_result(sem_post(&s)); }, EINVAL},
        {"sem_post_multiple(0)", [] {
             // sem_result reads errno before sem_destroy runs, so the clean-up can't disturb the
             // error being tested. A count of 0 is refused, not treated as a post that does
             // nothing.
             sem_t s; sem_init(&s, 0, 0); int rc = sem_result(sem_post_multiple(&s, 0)); sem_destroy(&s); return rc; }, EINVAL},
        {"sem_post_multiple(-1)", [] {
             // A negative count must be refused before it is used, since adding -1 would take a
             // unit away instead of giving one.
             sem_t s; sem_init(&s, 0, 0); int rc = sem_result(sem_post_multiple(&s, -1)); sem_destroy(&s); return rc; }, EINVAL},
        {"sem_post(at SEM_VALUE_MAX)", [] {
             // The semaphore starts full, so a single post would carry the count past
             // SEM_VALUE_MAX. ERANGE is expected, where a bad handle would give EINVAL.
             sem_t s; sem_init(&s, 0, SEM_VALUE_MAX); int rc = sem_result(sem_post(&s)); sem_destroy(&s); return rc; }, ERANGE},
        {"sem_getvalue(out NULL)", [] {
             sem_t s; sem_init(&s, 0, 0); int rc = sem_result(sem_getvalue(&s, nullptr)); sem_destroy(&s); return rc; }, EINVAL},
        {"sem_open(NULL name)", [] { return sem_open(nullptr, O_CREAT, 0600, 0) == SEM_FAILED ? errno : -1; }, EINVAL},
        {"sem_open(\"/\")", [] { return sem_open("/", O_CREAT, 0600, 0) == SEM_FAILED ? errno : -1; }, EINVAL},
        {"sem_open(\"/a/b\")", [] { return sem_open("/a/b", O_CREAT, 0600, 0) == SEM_FAILED ? errno : -1; }, EINVAL},
        {"sem_open(value too large)", [] { return sem_open("/zelk-bad-input", O_CREAT, 0600, 0x80000000u) == SEM_FAILED ? errno : -1; }, EINVAL},
        {"sem_open(missing, no O_CREAT)", [] { return sem_open("/zelk-bad-input-missing", 0) == SEM_FAILED ? errno : -1; }, ENOENT},
        {"sem_close(destroyed unnamed)", [] { sem_t s = nullptr; return sem_result(sem_close(&s)); }, EINVAL},
        {"sem_close(NULL)", [] { return sem_result(sem_close(nullptr)); }, EINVAL},
        {"sem_unlink(missing)", [] { return sem_result(sem_unlink("/zelk-bad-input-missing")); }, ENOENT},
        {"sem_unlink(\"\")", [] { return sem_result(sem_unlink("")); }, EINVAL},
        {"sem_destroy(named)", [] {
             // A live named semaphore is needed, because the point is that sem_destroy serves
             // unnamed ones and must turn this one away although the handle is good.
             sem_t *s = sem_open("/zelk-bad-input-named", O_CREAT, 0600, 0);
             // A failed open returns -1, not errno. Otherwise an open that failed with EINVAL
             // would look like the refusal this row waits for.
             if (s == SEM_FAILED) return -1;
             // The refused destroy must leave the semaphore usable, since sem_close still needs
             // the handle. The unlink takes the name away, so that a later run in the same session
             // doesn't find it.
             int rc = sem_result(sem_destroy(s)); sem_unlink("/zelk-bad-input-named"); sem_close(s); return rc; }, EINVAL},
        // condition variables
        {"cond_init(NULL)", [] { return pthread_cond_init(nullptr, nullptr); }, EINVAL},
        {"cond_init(shared)", [] {
             // As with the read-write lock, the attribute object accepts the shared setting and
             // the init that receives it refuses.
             pthread_condattr_t a; pthread_condattr_init(&a); pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
             pthread_cond_t c; int rc = pthread_cond_init(&c, &a); pthread_condattr_destroy(&a);
             // The failing init must also set c to null; any other value turns the result into -1
             // and fails the row.
             return c == nullptr ? rc : -1; }, ENOSYS},
        {"cond_destroy(destroyed)", [] { pthread_cond_t c = nullptr; return pthread_cond_destroy(&c); }, EINVAL},
        {"cond_wait(destroyed)", [] {
             pthread_cond_t c = nullptr; pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER; return pthread_cond_wait(&c, &m); }, EINVAL},
        {"cond_timedwait(NULL deadline)", [] {
             pthread_cond_t c = PTHREAD_COND_INITIALIZER; pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
             return pthread_cond_timedwait(&c, &m, nullptr); }, EINVAL},
        {"cond_signal(destroyed)", [] { pthread_cond_t c = nullptr; return pthread_cond_signal(&c); }, EINVAL},
        {"cond_broadcast(NULL)", [] { return pthread_cond_broadcast(nullptr); }, EINVAL},
        {"cond_signal(never-used static)", [] { pthread_cond_t c = PTHREAD_COND_INITIALIZER; return pthread_cond_signal(&c); }, 0},
        // barriers
        {"barrier_init(NULL)", [] { return pthread_barrier_init(nullptr, nullptr, 1); }, EINVAL},
        {"barrier_init(count 0)", [] { pthread_barrier_t b; return pthread_barrier_init(&b, nullptr, 0); }, EINVAL},
        {"barrier_init(shared)", [] {
             // A shared barrier is refused with ENOMEM, while shared read-write locks and
             // condition variables give ENOSYS. The codes differ by kind of object, so they can't
             // be moved into one common check as they stand.
             pthread_barrierattr_t a; pthread_barrierattr_init(&a); pthread_barrierattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
             // Only the error is tested here. Unlike the shared lock and condition variable rows,
             // this one says nothing about what the failed init leaves in b.
             pthread_barrier_t b; int rc = pthread_barrier_init(&b, &a, 2); pthread_barrierattr_destroy(&a); return rc; }, ENOMEM},
        {"barrier_wait(destroyed)", [] { pthread_barrier_t b = nullptr; return pthread_barrier_wait(&b); }, EINVAL},
        {"barrier_destroy(NULL)", [] { return pthread_barrier_destroy(nullptr); }, EINVAL},
    };
    for (const bad_input &input : table) {
        // The message lasts for this pass of the loop, so a failed check is reported with the name
        // of its own row.
        INFO(input.call);
        // CHECK records a failure and goes on, so one run shows every row that is wrong, not just
        // the first.
        CHECK(input.attempt() == input.expected);
    }
}

// A null handle can be refused by looking at its value, but this handle belonged to a real thread
// that has been joined. Each call has to find out that the thread is gone, and all its other
// arguments are valid, so that ESRCH is the only fitting error.
TEST_CASE("a stale pthread_t is refused by every operation that takes one") {
    pthread_t stale = stale_thread();
    struct sched_param param = {0};
    // The marker -1 is no policy, so the check after pthread_getschedparam can tell whether the
    // refused call wrote to it.
    int policy = -1;
    // Signal 0 asks only whether the thread exists, so nothing would be delivered even if the
    // handle were accepted.
    CHECK(pthread_kill(stale, 0) == ESRCH);
    CHECK(pthread_cancel(stale) == ESRCH);
    // The handle has already been joined once in stale_thread, so this is a second join. It must
    // return ESRCH at once, not wait for a thread that has ended.
    CHECK(pthread_join(stale, nullptr) == ESRCH);
    CHECK(pthread_detach(stale) == ESRCH);
    CHECK(pthread_setschedparam(stale, SCHED_OTHER, &param) == ESRCH);
    CHECK(pthread_getschedparam(stale, &policy, &param) == ESRCH);
    CHECK(policy == -1);
    CHECK(pthread_setschedprio(stale, 0) == ESRCH);
    // Starts as null so that the check below can show that the refused call left no attribute
    // object behind, which nobody here would destroy.
    pthread_attr_t attr = nullptr;
    CHECK(pthread_getattr_np(stale, &attr) == ESRCH);
    CHECK(attr == nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    // CPU 0 is put in the set because an empty set is an error of its own: the table expects
    // EINVAL for it, which could hide the ESRCH wanted here.
    CPU_SET(0, &set);
    CHECK(pthread_setaffinity_np(stale, sizeof set, &set) == ESRCH);
    CHECK(pthread_getaffinity_np(stale, sizeof set, &set) == ESRCH);
    // Sixteen bytes are enough for the call; the table shows that a 15-byte buffer gives ERANGE.
    char name[16];
    CHECK(pthread_setname_np(stale, "stale") == ESRCH);
    CHECK(pthread_getname_np(stale, name, sizeof name) == ESRCH);
    // The recycled record serves a new thread; the old handle stays stale.
    pthread_t fresh = stale_thread();
    // fresh has been joined as well, so two dead handles are compared. They must differ even if
    // both threads used the same record; if they were equal, a stale handle could act on whichever
    // thread had the record next.
    CHECK(pthread_equal(stale, fresh) == 0);
}

// The table stands in for destroyed objects with null handles. Here the library's own destroy
// produces that state, so the two tests together tie a real destroy to the EINVAL the table
// expects. The variables stay in scope, so it is valid to pass their addresses after the destroy.
TEST_CASE("every object is refused after a successful destroy") {
    pthread_mutex_t mutex;
    // Setup steps use REQUIRE, as a check on a destroyed object means nothing if the init or the
    // destroy failed.
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    REQUIRE(pthread_mutex_destroy(&mutex) == 0);
    CHECK(pthread_mutex_lock(&mutex) == EINVAL);

    pthread_cond_t cond;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    REQUIRE(pthread_cond_destroy(&cond) == 0);
    // Signalling a condition variable nobody waits on succeeds when it is live, as the never-used
    // static row shows, so the error here comes from the destroy.
    CHECK(pthread_cond_signal(&cond) == EINVAL);
    // A second destroy must be refused too, not release the object twice.
    CHECK(pthread_cond_destroy(&cond) == EINVAL);

    pthread_rwlock_t rwlock;
    REQUIRE(pthread_rwlock_init(&rwlock, nullptr) == 0);
    REQUIRE(pthread_rwlock_destroy(&rwlock) == 0);
    CHECK(pthread_rwlock_rdlock(&rwlock) == EINVAL);

    pthread_spinlock_t spin;
    REQUIRE(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE) == 0);
    REQUIRE(pthread_spin_destroy(&spin) == 0);
    CHECK(pthread_spin_lock(&spin) == EINVAL);

    pthread_barrier_t barrier;
    // The count is 2, so a wait that took the destroyed barrier for a live one would not complete
    // with this thread alone.
    REQUIRE(pthread_barrier_init(&barrier, nullptr, 2) == 0);
    REQUIRE(pthread_barrier_destroy(&barrier) == 0);
    CHECK(pthread_barrier_wait(&barrier) == EINVAL);

    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 1) == 0);
    REQUIRE(sem_destroy(&sem) == 0);
    // The return value and errno are checked separately here, without sem_result, so the -1 itself
    // is tested as well as the error number.
    CHECK(sem_post(&sem) == -1);
    CHECK(errno == EINVAL);

    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
    CHECK(pthread_attr_setstacksize(&attr, 4096) == EINVAL);
}
