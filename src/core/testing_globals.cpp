// Testing build only: zelk_testing_global reads a process-wide word of the
// library by name, for white-box checks of what no caller can observe. Plain
// words are read without a lock; the pool walk holds zelk_record_pool_lock and
// the condition-variable registry walk zelk_cond_registry_lock, each alone.
// Like the counters of platform.cpp, these reads are the tests' own: they call
// the critical-section routines directly, so that they never show in the
// counts a test is measuring.
#ifdef ZELK_TESTING
#include "core/internal.h"
#include "wait/cond.h"

namespace {

long zelk_pool_length() {
    if (!zelk_attached) return 0;
    long length = 0;
    EnterCriticalSection(&zelk_record_pool_lock);
    for (zelk_thread_t *record = zelk_record_pool_head; record != ZELK_POOL_END;
         record = record->pool_next)
        ++length;
    LeaveCriticalSection(&zelk_record_pool_lock);
    return length;
}

long zelk_cond_registry_length() {
    if (!zelk_attached) return 0;
    long length = 0;
    EnterCriticalSection(&zelk_cond_registry_lock);
    for (zelk_cond_t *record = zelk_cond_registry_head; record; record = record->next) ++length;
    LeaveCriticalSection(&zelk_cond_registry_lock);
    return length;
}

bool zelk_named(const char *name, const char *wanted) {
    while (*name && *name == *wanted) ++name, ++wanted;
    return *name == *wanted;
}

}  // namespace

extern "C" long zelk_testing_global(const char *name) {
    if (!name) return -1;
    if (zelk_named(name, "attached")) return zelk_attached;
    if (zelk_named(name, "multiprocessor")) return zelk_multiprocessor;
    if (zelk_named(name, "spin_turns")) return zelk_spin_turns;
    if (zelk_named(name, "features")) return static_cast<long>(zelk_features);
    if (zelk_named(name, "pool_length")) return zelk_pool_length();
    if (zelk_named(name, "cond_registry_length")) return zelk_cond_registry_length();
    return -1;
}
#endif

#ifdef ZELK_TESTING
// Sets the spin bound of the waits (0: every wait that finds nothing sleeps at
// once, as on one processor); returns the previous one. For tests that count
// the kernel calls of the sleeping path, which must not depend on timing.
extern "C" long zelk_testing_set_spin_turns(long turns) {
    long previous = zelk_spin_turns;
    zelk_spin_turns = static_cast<int>(turns);
    return previous;
}
#endif
