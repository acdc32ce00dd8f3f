// The attribute objects of mutexes, condition variables, read-write locks and
// barriers: defaults, range checks, null arguments, destroy, out of memory, and
// the exported names that must be one routine.
#include <catch2/catch.hpp>

#include <iterator>

#include <limits.h>

#include "zelk_test.h"

namespace {

// One attribute type seen through the operations it is exported with. Every
// handle type is one pointer-sized word, so a table can hold them all.
struct attr_type {
    // Label handed to CAPTURE, so a failure report names the row of kAttrTypes that was running.
    const char *name;
    // The three operations that may write to the object take the address of the handle. init needs
    // it to store the record it makes, and destroy needs it to put the handle back to null.
    int (*init)(void **attr);
    int (*destroy)(void **attr);
    // The handle itself is const here, which matches the const parameter of the exported getters
    // and lets the casts in the table keep it.
    int (*getpshared)(void *const *attr, int *pshared);
    int (*setpshared)(void **attr, int pshared);
};

// None of the lambdas captures anything, so each converts to the plain function pointer its field
// asks for. They exist for the casts: the tests hold a void * and pass its address, and the lambda
// turns that into the address of the typed handle. A handle type wider than one pointer would make
// init write past the caller's variable, so such a type could not join this table.
const attr_type kAttrTypes[] = {
    {"mutexattr",
     [](void **a) { return pthread_mutexattr_init(reinterpret_cast<pthread_mutexattr_t *>(a)); },
     [](void **a) { return pthread_mutexattr_destroy(reinterpret_cast<pthread_mutexattr_t *>(a)); },
     [](void *const *a, int *p) {
         return pthread_mutexattr_getpshared(reinterpret_cast<const pthread_mutexattr_t *>(a), p);
     },
     [](void **a, int p) {
         return pthread_mutexattr_setpshared(reinterpret_cast<pthread_mutexattr_t *>(a), p);
     }},
    {"condattr",
     [](void **a) { return pthread_condattr_init(reinterpret_cast<pthread_condattr_t *>(a)); },
     [](void **a) { return pthread_condattr_destroy(reinterpret_cast<pthread_condattr_t *>(a)); },
     [](void *const *a, int *p) {
         return pthread_condattr_getpshared(reinterpret_cast<const pthread_condattr_t *>(a), p);
     },
     [](void **a, int p) {
         return pthread_condattr_setpshared(reinterpret_cast<pthread_condattr_t *>(a), p);
     }},
    {"rwlockattr",
     [](void **a) { return pthread_rwlockattr_init(reinterpret_cast<pthread_rwlockattr_t *>(a)); },
     [](void **a) {
         return pthread_rwlockattr_destroy(reinterpret_cast<pthread_rwlockattr_t *>(a));
     },
     [](void *const *a, int *p) {
         return pthread_rwlockattr_getpshared(reinterpret_cast<const pthread_rwlockattr_t *>(a), p);
     },
     [](void **a, int p) {
         return pthread_rwlockattr_setpshared(reinterpret_cast<pthread_rwlockattr_t *>(a), p);
     }},
    {"barrierattr",
     [](void **a) {
         return pthread_barrierattr_init(reinterpret_cast<pthread_barrierattr_t *>(a));
     },
     [](void **a) {
         return pthread_barrierattr_destroy(reinterpret_cast<pthread_barrierattr_t *>(a));
     },
     [](void *const *a, int *p) {
         return pthread_barrierattr_getpshared(
             reinterpret_cast<const pthread_barrierattr_t *>(a), p);
     },
     [](void **a, int p) {
         return pthread_barrierattr_setpshared(reinterpret_cast<pthread_barrierattr_t *>(a), p);
     }},
};

// A value no record ever has, to show that a failed initialiser wrote 0.
void *const kGarbage = reinterpret_cast<void *>(0x5A5A5A5A);

}  // namespace

// Follows one object through its whole life and weighs each step against the count of live memory
// blocks, so both a leaked record and a second release would show.
TEST_CASE("every attribute object starts process-private, and destroy clears it once") {
    // The body runs again from the top for each of the four rows, with fresh locals each time.
    const attr_type &type = GENERATE_REF(from_range(std::begin(kAttrTypes), std::end(kAttrTypes)));
    CAPTURE(type.name);
    // Counts are compared with this reading and not with 0, because the library may already hold
    // blocks that have nothing to do with this test.
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);

    // Starting from a value that is neither null nor a record makes the checks after init prove
    // that init wrote the handle.
    void *attr = kGarbage;
    REQUIRE(type.init(&attr) == 0);
    REQUIRE(attr != nullptr);
    REQUIRE(attr != kGarbage);
    // One attribute object costs exactly one block, whichever type it is.
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory + 1);
    // Neither pshared constant is -1, so a getter that returned 0 without writing would be caught
    // by the next check.
    int pshared = -1;
    CHECK(type.getpshared(&attr, &pshared) == 0);
    CHECK(pshared == PTHREAD_PROCESS_PRIVATE);

    CHECK(type.destroy(&attr) == 0);
    // Destroy clears the caller's variable, and that is what makes the second destroy below
    // harmless: it meets a null handle and returns EINVAL instead of releasing the record twice.
    CHECK(attr == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(type.destroy(&attr) == EINVAL);
    CHECK(type.destroy(nullptr) == EINVAL);
}

// Two generators are crossed here: four attribute types times four values gives 16 runs of the
// body.
TEST_CASE("pshared accepts private and shared only, for every attribute type") {
    const attr_type &type = GENERATE_REF(from_range(std::begin(kAttrTypes), std::end(kAttrTypes)));
    struct row {
        int value;
        int expected;
    };
    // Both legal values come first, then 2 and -1, which lie just outside them on either side.
    const row rows[] = {{PTHREAD_PROCESS_SHARED, 0}, {PTHREAD_PROCESS_PRIVATE, 0}, {2, EINVAL},
                        {-1, EINVAL}};
    const row r = GENERATE_REF(from_range(std::begin(rows), std::end(rows)));
    CAPTURE(type.name, r.value);

    void *attr;
    REQUIRE(type.init(&attr) == 0);
    // The object is moved off its private default first. The PRIVATE row then has to make a real
    // change, and a refused row has a non-default value to preserve.
    REQUIRE(type.setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0);
    CHECK(type.setpshared(&attr, r.value) == r.expected);
    int pshared = -1;
    CHECK(type.getpshared(&attr, &pshared) == 0);
    // For the row {2, EINVAL} the expected reading is PTHREAD_PROCESS_SHARED, the value set before
    // the refused call; for {PTHREAD_PROCESS_PRIVATE, 0} it is the row's own value.
    CHECK(pshared == (r.expected == 0 ? r.value : PTHREAD_PROCESS_SHARED));  // a refusal changes nothing
    CHECK(type.destroy(&attr) == 0);
}

TEST_CASE("pshared get and set refuse a null pointer, a destroyed object and a null output") {
    const attr_type &type = GENERATE_REF(from_range(std::begin(kAttrTypes), std::end(kAttrTypes)));
    CAPTURE(type.name);
    void *attr;
    REQUIRE(type.init(&attr) == 0);
    // A marker that no successful getter would produce. It is passed to both refused reads and
    // must still be there at the end.
    int pshared = 7;
    CHECK(type.getpshared(&attr, nullptr) == EINVAL);
    CHECK(type.getpshared(nullptr, &pshared) == EINVAL);
    CHECK(type.setpshared(nullptr, PTHREAD_PROCESS_PRIVATE) == EINVAL);
    // From here on attr is null, so the same two calls now test a null handle behind a valid
    // address, where the calls above tested a null address.
    REQUIRE(type.destroy(&attr) == 0);
    CHECK(type.getpshared(&attr, &pshared) == EINVAL);
    CHECK(type.setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == EINVAL);
    CHECK(pshared == 7);
}

// Makes the allocation inside init fail, then checks three things: the error code, the cleared
// handle and an unchanged block count.
TEST_CASE("an attribute initialiser out of memory returns ENOMEM and leaves the object 0") {
    const attr_type &type = GENERATE_REF(from_range(std::begin(kAttrTypes), std::end(kAttrTypes)));
    CAPTURE(type.name);
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    void *attr = kGarbage;
    // Clears whatever an earlier test may have left in the fault settings before a calloc failure
    // is armed.
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_calloc, 1, 1);
    int result = type.init(&attr);
    // The count is read before the second reset and the checks wait until after it. Only init
    // therefore runs while the failure is armed, and the test framework's own work stays outside
    // that window.
    long failed = zelk_testing_failed();
    zelk_testing_reset();
    // Proves that init really reached the failing calloc. Without this, an init that failed for
    // some other reason could look like a pass.
    CHECK(failed == 1);
    CHECK(result == ENOMEM);
    CHECK(attr == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
}

// Six kinds times two setters gives 12 runs. Each run reads the result back through both getters,
// so a value stored under one name must be visible under the other.
TEST_CASE("the mutex type is limited to the three kinds and reads back under both names") {
    struct row {
        int kind;
        int expected;
    };
    // The refused kinds are the first number past the legal ones, the first below them and the
    // lowest int, which a signed range check must also turn away.
    const row rows[] = {{PTHREAD_MUTEX_NORMAL, 0},    {PTHREAD_MUTEX_RECURSIVE, 0},
                        {PTHREAD_MUTEX_ERRORCHECK, 0}, {3, EINVAL},
                        {-1, EINVAL},                  {INT_MIN, EINVAL}};
    const row r = GENERATE_REF(from_range(std::begin(rows), std::end(rows)));
    const bool through_np = GENERATE(false, true);
    CAPTURE(r.kind, through_np);

    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    int kind = -1;
    CHECK(pthread_mutexattr_gettype(&attr, &kind) == 0);
    CHECK(kind == PTHREAD_MUTEX_NORMAL);  // the default

    // ERRORCHECK differs from the NORMAL default. A refused kind that wrongly put the object back
    // to its default would read as NORMAL and fail the checks below.
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
    int set = through_np ? pthread_mutexattr_setkind_np(&attr, r.kind)
                         : pthread_mutexattr_settype(&attr, r.kind);
    CHECK(set == r.expected);
    // Cleared before each read, so the second getter cannot pass on the value the first one left
    // behind.
    kind = -1;
    CHECK(pthread_mutexattr_getkind_np(&attr, &kind) == 0);
    CHECK(kind == (r.expected == 0 ? r.kind : PTHREAD_MUTEX_ERRORCHECK));
    kind = -1;
    CHECK(pthread_mutexattr_gettype(&attr, &kind) == 0);
    CHECK(kind == (r.expected == 0 ? r.kind : PTHREAD_MUTEX_ERRORCHECK));
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
}

TEST_CASE("the mutex type accessors refuse null pointers and a destroyed object") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    // Stays 7 through every refused read below, the one after destroy included.
    int kind = 7;
    CHECK(pthread_mutexattr_gettype(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_getkind_np(&attr, nullptr) == EINVAL);
    CHECK(pthread_mutexattr_gettype(nullptr, &kind) == EINVAL);
    CHECK(pthread_mutexattr_settype(nullptr, PTHREAD_MUTEX_NORMAL) == EINVAL);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    CHECK(pthread_mutexattr_gettype(&attr, &kind) == EINVAL);
    CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL) == EINVAL);
    CHECK(kind == 7);
}

TEST_CASE("names that share one routine resolve to one address") {
    // GetModuleHandleA finds a module that is already loaded and takes no reference, so there is
    // nothing to free afterwards. It returns null if the DLL is not in the process under this
    // name.
    HMODULE library = GetModuleHandleA("zelk-testing.dll");
    REQUIRE(library != nullptr);
    // Each row holds up to four names, and shorter rows are filled up with nullptr, which ends the
    // inner loop. A group of five names would need a wider array and a higher loop limit.
    const char *const groups[][4] = {
        {"pthread_mutexattr_settype", "pthread_mutexattr_setkind_np", nullptr, nullptr},
        {"pthread_mutexattr_gettype", "pthread_mutexattr_getkind_np", nullptr, nullptr},
        {"pthread_mutexattr_getpshared", "pthread_condattr_getpshared",
         "pthread_rwlockattr_getpshared", "pthread_barrierattr_getpshared"},
        {"pthread_mutexattr_setpshared", "pthread_condattr_setpshared",
         "pthread_rwlockattr_setpshared", "pthread_barrierattr_setpshared"},
        {"pthread_rwlockattr_init", "pthread_barrierattr_init", nullptr, nullptr},
        {"pthread_mutexattr_destroy", "pthread_rwlockattr_destroy", "pthread_barrierattr_destroy",
         nullptr},
    };
    for (const auto &group : groups) {
        // The null check on this address matters: two missing names would both give null and
        // compare equal, so the comparison alone would not notice them.
        FARPROC first = GetProcAddress(library, group[0]);
        CAPTURE(group[0]);
        CHECK(first != nullptr);
        // Starts at 1 because entry 0 is the reference. The settype row makes one comparison, the
        // getpshared row three.
        for (int i = 1; i < 4 && group[i]; ++i) {
            CAPTURE(group[i]);
            CHECK(GetProcAddress(library, group[i]) == first);
        }
    }
    // Routines that differ must stay apart.
    CHECK(GetProcAddress(library, "pthread_condattr_init") !=
          GetProcAddress(library, "pthread_rwlockattr_init"));
    // Comparing with the mutexattr name is enough, since the loop above has already tied the
    // rwlockattr and barrierattr destroys to the same address.
    CHECK(GetProcAddress(library, "pthread_condattr_destroy") !=
          GetProcAddress(library, "pthread_mutexattr_destroy"));
}

TEST_CASE("only PTHREAD_PRIO_NONE is a protocol mutexes carry out") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    int protocol = -1;
    REQUIRE(pthread_mutexattr_getprotocol(&attr, &protocol) == 0);
    CHECK(protocol == PTHREAD_PRIO_NONE);
    struct row {
        int protocol;
        int rc;
    };
    // ENOTSUP marks a protocol that has a name but is not carried out, while EINVAL marks a number
    // that is no protocol at all.
    const row rows[] = {{PTHREAD_PRIO_NONE, 0},
                        {PTHREAD_PRIO_INHERIT, ENOTSUP},
                        {PTHREAD_PRIO_PROTECT, ENOTSUP},
                        {3, EINVAL},
                        {-1, EINVAL}};
    // All rows share one object, so each refusal is also checked for leaving PTHREAD_PRIO_NONE in
    // place for the row after it.
    for (const row &r : rows) {
        INFO("protocol " << r.protocol);
        CHECK(pthread_mutexattr_setprotocol(&attr, r.protocol) == r.rc);
        REQUIRE(pthread_mutexattr_getprotocol(&attr, &protocol) == 0);
        CHECK(protocol == PTHREAD_PRIO_NONE);
    }
    CHECK(pthread_mutexattr_getprotocol(&attr, nullptr) == EINVAL);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    // Even the one accepted protocol is refused now, so the error comes from the destroyed object
    // and not from the value.
    CHECK(pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE) == EINVAL);
    CHECK(pthread_mutexattr_getprotocol(&attr, &protocol) == EINVAL);
}

TEST_CASE("a ceiling is kept in the attribute object, and no mutex has one") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    // Lies outside the accepted range, so the 0 read next must have been written by the getter.
    int ceiling = -99;
    REQUIRE(pthread_mutexattr_getprioceiling(&attr, &ceiling) == 0);
    CHECK(ceiling == 0);
    // 15 is stored first and the refused 16 and -16 follow, so the later reading of 15 shows that
    // neither of them changed the ceiling.
    CHECK(pthread_mutexattr_setprioceiling(&attr, 15) == 0);
    CHECK(pthread_mutexattr_setprioceiling(&attr, 16) == EINVAL);
    CHECK(pthread_mutexattr_setprioceiling(&attr, -16) == EINVAL);
    REQUIRE(pthread_mutexattr_getprioceiling(&attr, &ceiling) == 0);
    CHECK(ceiling == 15);
    CHECK(pthread_mutexattr_getprioceiling(&attr, nullptr) == EINVAL);

    pthread_mutex_t mutex;
    // The mutex is made from an object that carries a ceiling of 15, yet both ceiling calls on the
    // mutex are still refused.
    REQUIRE(pthread_mutex_init(&mutex, &attr) == 0);
    // setprioceiling would report the previous ceiling here; a refused call must leave the marker
    // alone.
    int old = -99;
    CHECK(pthread_mutex_getprioceiling(&mutex, &ceiling) == EINVAL);
    CHECK(pthread_mutex_setprioceiling(&mutex, 1, &old) == EINVAL);
    CHECK(old == -99);
    // The mutex still works, and was never locked by the refused calls.
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    CHECK(pthread_mutex_getprioceiling(nullptr, &ceiling) == EINVAL);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    CHECK(pthread_mutexattr_setprioceiling(&attr, 0) == EINVAL);
    CHECK(pthread_mutexattr_getprioceiling(&attr, &ceiling) == EINVAL);
}

TEST_CASE("a read-write lock attribute object accepts only the kind the locks have") {
    pthread_rwlockattr_t attr;
    REQUIRE(pthread_rwlockattr_init(&attr) == 0);
    int kind = -1;
    REQUIRE(pthread_rwlockattr_getkind_np(&attr, &kind) == 0);
    CHECK(kind == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    CHECK(PTHREAD_RWLOCK_DEFAULT_NP == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    struct row {
        int kind;
        int rc;
    };
    // The accepted kind is also the default, so every row, accepted or refused, ends with the same
    // reading.
    const row rows[] = {{PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP, 0},
                        {PTHREAD_RWLOCK_PREFER_READER_NP, ENOTSUP},
                        {PTHREAD_RWLOCK_PREFER_WRITER_NP, ENOTSUP},
                        {3, EINVAL},
                        {-1, EINVAL}};
    for (const row &r : rows) {
        INFO("kind " << r.kind);
        CHECK(pthread_rwlockattr_setkind_np(&attr, r.kind) == r.rc);
        REQUIRE(pthread_rwlockattr_getkind_np(&attr, &kind) == 0);
        CHECK(kind == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    }
    CHECK(pthread_rwlockattr_getkind_np(&attr, nullptr) == EINVAL);
    pthread_rwlock_t lock;
    // The last setkind_np calls on attr were refused. A lock can still be made from it, which
    // shows that they did not spoil the object.
    CHECK(pthread_rwlock_init(&lock, &attr) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
    REQUIRE(pthread_rwlockattr_destroy(&attr) == 0);
    CHECK(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) ==
          EINVAL);
    CHECK(pthread_rwlockattr_getkind_np(&attr, &kind) == EINVAL);
}
