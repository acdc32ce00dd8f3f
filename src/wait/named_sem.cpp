/*
 * Named semaphores: sem_open, sem_close, sem_unlink, and the sem_ operations
 * on a semaphore that sem_open made.
 *
 * Where the count lives. An unnamed semaphore counts in user space under a
 * library mutex and touches its Windows semaphore only to block or wake. That
 * cannot serve two processes: the count and its mutex would have to live in
 * shared memory, and a process that dies (or is terminated) while counted as
 * a waiter could never withdraw its claim, so the count would stay wrong for
 * every other process. A named semaphore is therefore a named Windows
 * semaphore whose own count is the semaphore's value: sem_wait is a
 * cancellable wait on it, sem_post is ReleaseSemaphore. A wait takes a unit
 * exactly when it returns success, so a waiter that is cancelled, times out or
 * dies takes nothing and leaves nothing to repair. Every operation is a kernel
 * call; sem_getvalue reads the count with NtQuerySemaphore, which changes
 * nothing, and never reports waiters (the value is 0 while threads wait).
 *
 * Names. Kernel objects live in the caller's session ("Local\"), so the
 * processes of one logon session share a name, and a service in another
 * session does not see it. A name "/x" has two objects:
 *   - its entry "Local\zelk-semdir:x", a small file mapping holding the
 *     current generation and whether the name is linked;
 *   - per generation g, the semaphore "Local\zelk-sem:<g in hex>:x".
 * sem_unlink marks the entry unlinked: the name is no longer found, while
 * every process that has the semaphore open keeps using it. A later
 * sem_open with O_CREAT makes the next generation, a different semaphore.
 * Every process with a semaphore of that name open also holds the entry, so
 * the entry (and its generation count) lives as long as any of its
 * semaphores does. Windows deletes an object with its last handle: a name
 * that no process has open any more is gone, as if unlinked.
 *
 * Locks, in this order:
 *   zelk_named_sems_lock  a library mutex: this process's list of open named
 *                         semaphores and their open counts
 *   the name directory    the Windows mutex "Local\zelk-sem-directory", held
 *                         by sem_open and sem_unlink of any process of the
 *                         session while they read or change an entry; an
 *                         owner that died leaves it abandoned, and the next
 *                         waiter takes it (entries change by single words,
 *                         so one is never half-written)
 * The waits and posts take neither.
 */
#include "wait/named_sem.h"

#include <fcntl.h>
#include <stdarg.h>

namespace {

// "Local\zelk-sem:" + 8 hex digits + ":" + name + nul fits MAX_PATH.
constexpr int ZELK_SEM_NAME_MAX = MAX_PATH - 1 - 24;

// Shared by every process that has the name's entry mapped.
struct zelk_sem_entry_t {
    volatile LONG generation;  // of the current semaphore; 0: none made yet
    volatile LONG linked;      // 1 while the name leads to that generation
};

struct zelk_named_sem_t {
    sem_t word;               // tagged address of this record; sem_open returns &word
    zelk_named_sem_t *next;   // this process's list, under zelk_named_sems_lock
    HANDLE semaphore;         // the Windows semaphore of this generation
    HANDLE entry;             // the name's entry, held so that it outlives the semaphore
    LONG generation;
    int opens;                // sem_open calls not yet matched by sem_close
    char name[1];             // without its leading slashes; allocated to length
};

pthread_mutex_t volatile zelk_named_sems_lock = nullptr;
zelk_named_sem_t *zelk_named_sems = nullptr;

zelk_query_semaphore_fn volatile zelk_query_semaphore = nullptr;

inline int zelk_named_fail(int error) {
    zelk_os_set_errno(error);
    return -1;
}

inline zelk_named_sem_t *zelk_named_of(const sem_t *sem) {
    return reinterpret_cast<zelk_named_sem_t *>(reinterpret_cast<uintptr_t>(*sem) &
                                                ~ZELK_SEM_NAMED_TAG);
}

// The process lock is made on first use and published only once made, so a
// failure to make it leaves the next call free to try again.
int zelk_named_lock() {
    if (!zelk_named_sems_lock) {
        pthread_mutex_t made;
        int error = pthread_mutex_init(&made, nullptr);
        if (error != 0) return error;
        if (zelk_os_InterlockedCompareExchangePointer(
                reinterpret_cast<void *volatile *>(&zelk_named_sems_lock), made, nullptr) !=
            nullptr)
            (void)pthread_mutex_destroy(&made);
    }
    return pthread_mutex_lock(const_cast<pthread_mutex_t *>(&zelk_named_sems_lock));
}

void zelk_named_unlock() {
    (void)pthread_mutex_unlock(const_cast<pthread_mutex_t *>(&zelk_named_sems_lock));
}

// The name without its leading slashes, or null with *error EINVAL (empty,
// or a slash or backslash inside) or ENAMETOOLONG.
const char *zelk_named_key(const char *name, int *length, int *error) {
    *error = EINVAL;
    if (!name) return nullptr;
    while (*name == '/') ++name;
    int count = 0;
    for (; name[count] != '\0'; ++count) {
        if (name[count] == '/' || name[count] == '\\') return nullptr;
        if (count == ZELK_SEM_NAME_MAX) {
            *error = ENAMETOOLONG;
            return nullptr;
        }
    }
    if (count == 0) return nullptr;
    *length = count;
    *error = 0;
    return name;
}

// prefix + [generation in hex + ':'] + key, as a kernel object name.
void zelk_object_name(char *out, const char *prefix, LONG generation, bool with_generation,
                      const char *key) {
    int at = 0;
    for (const char *p = prefix; *p; ++p) out[at++] = *p;
    if (with_generation) {
        static const char digits[] = "0123456789abcdef";
        unsigned long value = static_cast<unsigned long>(generation);
        for (int shift = 28; shift >= 0; shift -= 4) out[at++] = digits[(value >> shift) & 15];
        out[at++] = ':';
    }
    for (const char *p = key; *p; ++p) out[at++] = *p;
    out[at] = '\0';
}

void zelk_semaphore_name(char *out, LONG generation, const char *key) {
    zelk_object_name(out, "Local\\zelk-sem:", generation, true, key);
}

// The session-wide directory lock: a handle to the held Windows mutex, or null
// with *error set.
HANDLE zelk_directory_enter(int *error) {
    HANDLE directory = zelk_os_CreateMutexA(nullptr, FALSE, "Local\\zelk-sem-directory");
    if (!directory) {
        *error = ENOSPC;
        return nullptr;
    }
    DWORD outcome = zelk_os_WaitForSingleObject(directory, INFINITE);
    if (outcome != WAIT_OBJECT_0 && outcome != WAIT_ABANDONED) {
        (void)zelk_os_CloseHandle(directory);
        *error = EINVAL;
        return nullptr;
    }
    return directory;
}

void zelk_directory_leave(HANDLE directory) {
    (void)zelk_os_ReleaseMutex(directory);
    (void)zelk_os_CloseHandle(directory);
}

// The name's entry, made zero-filled (no semaphore, unlinked) when no process
// holds it: the mapping handle and its view, or false with *error set.
bool zelk_entry_open(const char *key, HANDLE *mapping, zelk_sem_entry_t **view, int *error) {
    char object_name[MAX_PATH];
    zelk_object_name(object_name, "Local\\zelk-semdir:", 0, false, key);
    *mapping = zelk_os_CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(zelk_sem_entry_t), object_name);
    if (!*mapping) {
        *error = zelk_os_GetLastError() == ERROR_INVALID_HANDLE ? EINVAL : ENOSPC;
        return false;
    }
    *view = static_cast<zelk_sem_entry_t *>(
        zelk_os_MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(zelk_sem_entry_t)));
    if (!*view) {
        (void)zelk_os_CloseHandle(*mapping);
        *error = ENOSPC;
        return false;
    }
    return true;
}

// The semaphore the entry leads to, opened; null when the name is not linked
// or its semaphore is gone (every process that had it has closed it: the
// entry is then marked unlinked). *error is set only for a real failure.
HANDLE zelk_entry_semaphore(zelk_sem_entry_t *view, const char *key, int *error) {
    *error = 0;
    if (!view->linked) return nullptr;
    char object_name[MAX_PATH];
    zelk_semaphore_name(object_name, view->generation, key);
    HANDLE semaphore = zelk_os_OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, object_name);
    if (semaphore) return semaphore;
    if (zelk_os_GetLastError() == ERROR_FILE_NOT_FOUND)
        view->linked = 0;
    else
        *error = ENOSPC;
    return nullptr;
}

// Makes the next generation's semaphore with value units and links the name
// to it: the semaphore handle, or null with *error set.
HANDLE zelk_entry_create(zelk_sem_entry_t *view, const char *key, unsigned value, int *error) {
    char object_name[MAX_PATH];
    LONG generation = view->generation;
    // A generation whose semaphore still exists (its maker died between making
    // it and recording it) is passed over.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (++generation == 0) generation = 1;
        zelk_semaphore_name(object_name, generation, key);
        zelk_os_SetLastError(ERROR_SUCCESS);  // what tells a new semaphore from an old one
        HANDLE semaphore = zelk_os_CreateSemaphoreA(nullptr, static_cast<LONG>(value),
                                                    SEM_VALUE_MAX, object_name);
        if (!semaphore) {
            *error = ENOSPC;
            return nullptr;
        }
        if (zelk_os_GetLastError() != ERROR_ALREADY_EXISTS) {
            view->generation = generation;  // the generation first: linked is the commit
            view->linked = 1;
            return semaphore;
        }
        (void)zelk_os_CloseHandle(semaphore);
    }
    *error = EEXIST;
    return nullptr;
}

zelk_named_sem_t *zelk_named_find(const char *key, int length, LONG generation) {
    for (zelk_named_sem_t *open = zelk_named_sems; open; open = open->next) {
        if (open->generation != generation) continue;
        int i = 0;
        while (i < length && open->name[i] == key[i]) ++i;
        if (i == length && open->name[length] == '\0') return open;
    }
    return nullptr;
}

// The body of sem_open under both locks: the record, or null with *error set.
// Takes over semaphore and entry on success and closes them on failure.
zelk_named_sem_t *zelk_named_adopt(const char *key, int length, LONG generation,
                                   HANDLE semaphore, HANDLE entry, int *error) {
    zelk_named_sem_t *record = zelk_named_find(key, length, generation);
    if (record) {
        // The same semaphore again: the same sem_t *, one more open.
        ++record->opens;
        (void)zelk_os_CloseHandle(semaphore);
        (void)zelk_os_CloseHandle(entry);
        return record;
    }
    record = static_cast<zelk_named_sem_t *>(
        zelk_os_calloc(1, sizeof(zelk_named_sem_t) + static_cast<size_t>(length)));
    if (!record) {
        (void)zelk_os_CloseHandle(semaphore);
        (void)zelk_os_CloseHandle(entry);
        *error = ENOMEM;
        return nullptr;
    }
    record->word = reinterpret_cast<sem_t>(reinterpret_cast<uintptr_t>(record) |
                                           ZELK_SEM_NAMED_TAG);
    record->semaphore = semaphore;
    record->entry = entry;
    record->generation = generation;
    record->opens = 1;
    for (int i = 0; i < length; ++i) record->name[i] = key[i];
    record->name[length] = '\0';
    record->next = zelk_named_sems;
    zelk_named_sems = record;
    return record;
}

zelk_named_sem_t *zelk_named_open(const char *key, int length, int oflag, unsigned value,
                                  int *error) {
    HANDLE directory = zelk_directory_enter(error);
    if (!directory) return nullptr;
    HANDLE entry = nullptr;
    zelk_sem_entry_t *view = nullptr;
    zelk_named_sem_t *record = nullptr;
    if (zelk_entry_open(key, &entry, &view, error)) {
        HANDLE semaphore = zelk_entry_semaphore(view, key, error);
        if (*error == 0) {
            if (semaphore && (oflag & O_CREAT) && (oflag & O_EXCL)) {
                (void)zelk_os_CloseHandle(semaphore);
                semaphore = nullptr;
                *error = EEXIST;
            } else if (!semaphore && !(oflag & O_CREAT)) {
                *error = ENOENT;
            } else if (!semaphore) {
                semaphore = zelk_entry_create(view, key, value, error);
            }
        }
        LONG generation = view->generation;
        (void)zelk_os_UnmapViewOfFile(view);
        if (semaphore) {
            record = zelk_named_adopt(key, length, generation, semaphore, entry, error);
            // A record that could not be made leaves a new generation linked:
            // it is gone with its last handle, which was just closed.
        } else {
            (void)zelk_os_CloseHandle(entry);
        }
    }
    zelk_directory_leave(directory);
    return record;
}

HANDLE zelk_named_handle(sem_t *sem) { return zelk_named_of(sem)->semaphore; }

}  // namespace

int zelk_named_sem_wait(sem_t *sem, const zelk_deadline *deadline) {
    // A cancellation point like the unnamed waits: a pending cancel is acted
    // on before a unit is taken. A cancelled or timed-out wait took nothing.
    pthread_testcancel();
    DWORD timeout_ms = deadline ? zelk_deadline_ms(deadline) : INFINITE;
    int result = zelk_cancelable_wait_until(zelk_named_handle(sem), deadline, timeout_ms);
    return result == 0 ? 0 : zelk_named_fail(result);
}

int zelk_named_sem_trywait(sem_t *sem) {
    DWORD outcome = zelk_os_WaitForSingleObject(zelk_named_handle(sem), 0);
    if (outcome == WAIT_OBJECT_0) return 0;
    return zelk_named_fail(outcome == WAIT_TIMEOUT ? EAGAIN : EINVAL);
}

int zelk_named_sem_post(sem_t *sem, int count) {
    if (count <= 0) return zelk_named_fail(EINVAL);
    if (zelk_os_ReleaseSemaphore(zelk_named_handle(sem), count, nullptr)) return 0;
    // The count would pass SEM_VALUE_MAX: nothing was added.
    return zelk_named_fail(zelk_os_GetLastError() == ERROR_TOO_MANY_POSTS ? ERANGE : EINVAL);
}

int zelk_named_sem_getvalue(sem_t *sem, int *sval) {
    if (!sval) return zelk_named_fail(EINVAL);
    zelk_query_semaphore_fn query = zelk_query_semaphore;
    if (!query) {
        HMODULE ntdll = zelk_os_GetModuleHandleA("NTDLL.DLL");
        FARPROC routine = ntdll ? zelk_os_GetProcAddress(ntdll, "NtQuerySemaphore") : nullptr;
        if (!routine) return zelk_named_fail(ENOSYS);
        query = reinterpret_cast<zelk_query_semaphore_fn>(reinterpret_cast<void (*)()>(routine));
        zelk_query_semaphore = query;
    }
    LONG counts[2] = {0, 0};
    if (zelk_os_NtQuerySemaphore(query, zelk_named_handle(sem), counts) < 0)
        return zelk_named_fail(EINVAL);
    *sval = counts[0];
    return 0;
}

extern "C" {

sem_t *sem_open(const char *name, int oflag, ...) {
    int length = 0;
    int error = 0;
    const char *key = zelk_named_key(name, &length, &error);
    if (!key) {
        zelk_os_set_errno(error);
        return SEM_FAILED;
    }
    unsigned value = 0;
    if (oflag & O_CREAT) {
        va_list arguments;
        va_start(arguments, oflag);
        (void)va_arg(arguments, int);  // the mode: the session's default security applies
        value = va_arg(arguments, unsigned);
        va_end(arguments);
        if (value > static_cast<unsigned>(SEM_VALUE_MAX)) {
            zelk_os_set_errno(EINVAL);
            return SEM_FAILED;
        }
    }

    error = zelk_named_lock();
    if (error != 0) {
        zelk_os_set_errno(error);
        return SEM_FAILED;
    }
    zelk_named_sem_t *record = zelk_named_open(key, length, oflag, value, &error);
    zelk_named_unlock();
    if (!record) {
        zelk_os_set_errno(error);
        return SEM_FAILED;
    }
    return &record->word;
}

int sem_close(sem_t *sem) {
    // Only an address that sem_open handed out and that is still open is
    // accepted; it is compared, never read, before it is found in the list.
    int error = zelk_named_lock();
    if (error != 0) return zelk_named_fail(error);
    zelk_named_sem_t **link = &zelk_named_sems;
    while (*link && &(*link)->word != sem) link = &(*link)->next;
    zelk_named_sem_t *record = *link;
    if (!record) {
        zelk_named_unlock();
        return zelk_named_fail(EINVAL);
    }
    bool last = --record->opens == 0;
    if (last) *link = record->next;
    zelk_named_unlock();
    if (last) {
        (void)zelk_os_CloseHandle(record->semaphore);
        (void)zelk_os_CloseHandle(record->entry);
        zelk_os_free(record);
    }
    return 0;
}

int sem_unlink(const char *name) {
    int length = 0;
    int error = 0;
    const char *key = zelk_named_key(name, &length, &error);
    if (!key) return zelk_named_fail(error);

    HANDLE directory = zelk_directory_enter(&error);
    if (!directory) return zelk_named_fail(error);
    HANDLE entry = nullptr;
    zelk_sem_entry_t *view = nullptr;
    if (zelk_entry_open(key, &entry, &view, &error)) {
        HANDLE semaphore = zelk_entry_semaphore(view, key, &error);
        if (semaphore) {
            view->linked = 0;  // users keep their handles; the name leads nowhere
            (void)zelk_os_CloseHandle(semaphore);
        } else if (error == 0) {
            error = ENOENT;
        }
        (void)zelk_os_UnmapViewOfFile(view);
        (void)zelk_os_CloseHandle(entry);
    }
    zelk_directory_leave(directory);
    return error == 0 ? 0 : zelk_named_fail(error);
}

}  // extern "C"
