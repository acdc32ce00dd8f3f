// Testing build only: zelk_testing_global reads a process-wide word of the
// library by name, for white-box checks of what no caller can observe. Reads
// take no lock except the pool walk, which holds zelk_record_pool_lock.
#ifdef ZELK_TESTING
#include "core/internal.h"

namespace {

long zelk_pool_length() {
    if (!zelk_attached) return 0;
    long length = 0;
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    for (zelk_thread_t *record = zelk_record_pool_head; record != ZELK_POOL_END;
         record = record->pool_next)
        ++length;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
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
    if (zelk_named(name, "features")) return static_cast<long>(zelk_features);
    if (zelk_named(name, "pool_length")) return zelk_pool_length();
    // "cond_registry_length": the registry records are the condition-variable
    // code's own; until their layout is shared the length is unknown.
    return -1;
}
#endif
