/*
 * Thread names: pthread_setname_np and pthread_getname_np, with glibc's
 * signatures and limit (15 bytes and the nul).
 *
 * The name lives in the thread record, so getname works on every Windows and
 * for every thread the library knows. Where KERNEL32 exports
 * SetThreadDescription (looked up at run time, not imported, so the DLL still
 * loads where it is missing) the name is also given to Windows, which shows it
 * to debuggers, profilers and crash dumps. The bytes are taken as UTF-8.
 *
 * Locks: handle validation holds zelk_record_pool_lock only for the test, as
 * in the scheduling calls; the name is then written and read under the
 * record's thread_lock alone, so a reader never sees half of a new name.
 */
#include "threads/threads.h"

namespace {

// The routine once found. Only a found routine is remembered: where it is
// missing (or the lookup failed) the next call looks again, so a lookup that
// failed once does not take the names from debuggers for the whole process.
zelk_set_thread_description_fn volatile zelk_set_description = nullptr;

zelk_set_thread_description_fn zelk_find_set_description() {
    zelk_set_thread_description_fn found = zelk_set_description;
    if (found) return found;
    HMODULE kernel32 = zelk_os_GetModuleHandleA("KERNEL32.DLL");
    FARPROC routine = kernel32 ? zelk_os_GetProcAddress(kernel32, "SetThreadDescription") : nullptr;
    found = reinterpret_cast<zelk_set_thread_description_fn>(
        reinterpret_cast<void (*)()>(routine));
    zelk_set_description = found;  // the same value from every thread that races here
    return found;
}

// Length of name up to limit + 1 bytes: no more is ever read.
int zelk_bounded_length(const char *name, int limit) {
    int length = 0;
    while (length <= limit && name[length] != '\0') ++length;
    return length;
}

// Gives the name to Windows where it can show it: 0, or ENOMEM / EINVAL when
// Windows refused it.
int zelk_describe(HANDLE thread, const char *name) {
    zelk_set_thread_description_fn set_description = zelk_find_set_description();
    if (!set_description) return 0;
    // 15 UTF-8 bytes never make more than 15 UTF-16 units.
    WCHAR wide[ZELK_THREAD_NAME_MAX];
    if (zelk_os_MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, ZELK_THREAD_NAME_MAX) == 0)
        return EINVAL;
    HRESULT outcome = zelk_os_SetThreadDescription(set_description, thread, wide);
    if (SUCCEEDED(outcome)) return 0;
    return outcome == E_OUTOFMEMORY ? ENOMEM : EINVAL;
}

}  // namespace

extern "C" {

int pthread_setname_np(pthread_t thread, const char *name) {
    if (!name) return EINVAL;
    int length = zelk_bounded_length(name, ZELK_THREAD_NAME_MAX - 1);
    if (length > ZELK_THREAD_NAME_MAX - 1) return ERANGE;
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;

    zelk_thread_t *record = zelk_record_of(thread);
    int result = pthread_mutex_lock(&record->thread_lock);
    if (result != 0) return result;
    // The record changes only once Windows has the name too, so getname and
    // the debugger never disagree after a failure.
    result = zelk_describe(record->thread_handle, name);
    if (result == 0) {
        for (int i = 0; i < length; ++i) record->name[i] = name[i];
        record->name[length] = '\0';
    }
    (void)pthread_mutex_unlock(&record->thread_lock);
    return result;
}

int pthread_getname_np(pthread_t thread, char *name, size_t length) {
    if (!name) return EINVAL;
    // glibc's rule: the buffer must hold the longest name, whatever this one is.
    if (length < static_cast<size_t>(ZELK_THREAD_NAME_MAX)) return ERANGE;
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;

    zelk_thread_t *record = zelk_record_of(thread);
    int result = pthread_mutex_lock(&record->thread_lock);
    if (result != 0) return result;
    for (int i = 0; i < ZELK_THREAD_NAME_MAX; ++i) name[i] = record->name[i];
    (void)pthread_mutex_unlock(&record->thread_lock);
    return 0;
}

}  // extern "C"
