// Testing build only: zelk_testing_global reads a process-wide word of the
// library by name, for white-box checks of what no caller can observe. Plain
// words are read without a lock; the pool walk holds zelk_record_pool_lock and
// the condition-variable registry walk zelk_cond_registry_lock, each alone.
// Like the counters of platform.cpp, these reads are the tests' own: they call
// the critical-section routines directly, so that they never show in the
// counts a test is measuring.
#ifdef ZELK_TESTING
#include "core/internal.h"
#include "locks/mutex.h"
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

// What the pooled records keep for their next threads (core/records.cpp):
// handles (cancel events and the events of the locks made) or heap blocks
// (the records and their locks' records).
enum zelk_pool_part { ZELK_POOL_HANDLES, ZELK_POOL_BLOCKS };

// A kept lock's record is one block, and one handle when it sleeps on an
// event (none when it sleeps on an address).
long zelk_lock_kept(pthread_mutex_t lock, zelk_pool_part part) {
    if (!lock || zelk_mutex_is_sentinel(lock)) return 0;
    return part == ZELK_POOL_HANDLES ? zelk_signal_handles(&lock->wake) : 1;
}

long zelk_pool_kept(zelk_pool_part part) {
    if (!zelk_attached) return 0;
    long kept = 0;
    EnterCriticalSection(&zelk_record_pool_lock);
    for (zelk_thread_t *record = zelk_record_pool_head; record != ZELK_POOL_END;
         record = record->pool_next) {
        kept += zelk_lock_kept(record->cancel_lock, part) + zelk_lock_kept(record->thread_lock, part);
        kept += part == ZELK_POOL_HANDLES ? (record->cancel_event ? 1 : 0) : 1;
    }
    LeaveCriticalSection(&zelk_record_pool_lock);
    return kept;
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
    if (zelk_named(name, "address_waits")) return zelk_address_waits ? 1 : 0;
    if (zelk_named(name, "features")) return static_cast<long>(zelk_features);
    if (zelk_named(name, "pool_length")) return zelk_pool_length();
    if (zelk_named(name, "pool_handles")) return zelk_pool_kept(ZELK_POOL_HANDLES);
    if (zelk_named(name, "pool_blocks")) return zelk_pool_kept(ZELK_POOL_BLOCKS);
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

#ifdef ZELK_TESTING
// Chooses how records made from now on sleep; an address only where the
// system has WaitOnAddress. Returns the previous choice.
extern "C" int zelk_testing_set_address_waits(int on) {
    int previous = zelk_address_waits ? 1 : 0;
    zelk_address_waits = on != 0 && zelk_wait_on_address_routine != nullptr;
    return previous;
}
#endif
