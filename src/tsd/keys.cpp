/*
 * Thread-specific data keys: one Windows thread-local storage slot per key,
 * the thread-key associations that remember which threads stored a non-null
 * value under a key with a destructor, the destructor pass at thread end, and
 * the slot read that preserves the caller's last-error values.
 *
 * Locks, in this order: a key's key_lock, then a thread's thread_lock
 * (pthread_setspecific, pthread_key_delete). Both association lists change
 * only while both are held. The destructor pass starts from the thread's side:
 * it holds thread_lock and only tries key_lock, and when that is busy it lets
 * go of thread_lock, sleeps one millisecond and tries again, so the two orders
 * never wait on each other. No lock is held while a destructor runs. Values
 * need no lock: each thread reads and writes only its own slot.
 *
 * A key's lock record and a thread's lock record are made on first use. An
 * association is made only while both locks are really held, so wherever an
 * association exists both lock records exist; a lock that cannot be made
 * therefore guards an empty list, and no list is ever touched without its
 * locks. A lazy creation that fails leaves the mutex handle 0, which the mutex
 * code keeps unusable for good; these two handles belong to their records, so
 * the static initialiser is put back and the next use tries again.
 */
#include "core/internal.h"

namespace {

// Sweeps of the destructor pass that may call destructors; a further sweep
// only frees what is left. Same value as PTHREAD_DESTRUCTOR_ITERATIONS.
constexpr int ZELK_DESTRUCTOR_SWEEPS = 4;
static_assert(ZELK_DESTRUCTOR_SWEEPS == PTHREAD_DESTRUCTOR_ITERATIONS, "one value for both");

// Unlinks assoc from its thread's list, moving the thread's head and the
// destructor pass cursor past it. The caller holds the thread's thread_lock.
void zelk_unlink_from_thread(zelk_key_assoc_t *assoc) {
    zelk_thread_t *thread = assoc->thread;
    if (assoc->thread_prev) assoc->thread_prev->thread_next = assoc->thread_next;
    if (assoc->thread_next) assoc->thread_next->thread_prev = assoc->thread_prev;
    if (thread->key_assocs == assoc) thread->key_assocs = assoc->thread_next;
    // A pass running in the thread must never follow a freed association.
    if (thread->next_assoc == assoc) thread->next_assoc = assoc->thread_next;
}

// Unlinks assoc from its key's list. The caller holds the key's key_lock.
void zelk_unlink_from_key(zelk_key_assoc_t *assoc) {
    zelk_key_t *key = assoc->key;
    if (assoc->key_prev) assoc->key_prev->key_next = assoc->key_next;
    if (assoc->key_next) assoc->key_next->key_prev = assoc->key_prev;
    if (key->threads == assoc) key->threads = assoc->key_next;
}

// Puts the static initialiser back into a key or thread lock whose lazy
// creation failed. Only a failed creation leaves 0 in these words, and only
// the initialiser leads to a new record, so the exchange cannot clobber a
// record made meanwhile.
void zelk_rearm_lock(pthread_mutex_t *lock) {
    (void)zelk_compare_exchange_pointer(reinterpret_cast<void *volatile *>(lock),
                                        PTHREAD_MUTEX_INITIALIZER, nullptr);
}

int zelk_lock(pthread_mutex_t *lock) {
    int locked = pthread_mutex_lock(lock);
    if (locked != 0) zelk_rearm_lock(lock);
    return locked;
}

// Takes a lock known to exist (a list it guards is not empty). Locking an
// existing mutex fails only when its wait fails; the lists must not be changed
// without it, so the lock is tried again a millisecond later.
void zelk_lock_made(pthread_mutex_t *lock) {
    while (zelk_lock(lock) != 0) zelk_os_Sleep(1);
}

// Keys the program holds, at most PTHREAD_KEYS_MAX. Each key is a Windows
// TLS slot, and a process has 1088 of them for all its modules; the limit is
// kept here rather than left to TlsAlloc, so that the 1025th key is refused
// as POSIX says and the first 1024 are there whatever the C run time and
// other modules take of the remaining 64. The library's own keys are not
// counted (zelk_key_create).
volatile LONG zelk_keys_held = 0;

bool zelk_take_key_count() {
    LONG held = zelk_os_atomic_read(&zelk_keys_held);
    for (;;) {
        if (held >= PTHREAD_KEYS_MAX) return false;
        LONG seen = zelk_compare_exchange(&zelk_keys_held, held + 1, held);
        if (seen == held) return true;
        held = seen;
    }
}

}  // namespace

// The thread's Windows and Windows Sockets last-error values survive the read:
// TlsGetValue may change the former, and a caller between a failing socket
// call and its WSAGetLastError must not see either change.
void *zelk_slot_get_saving_errors(DWORD slot) {
    DWORD last_error = zelk_os_GetLastError();
    int sockets_error = zelk_os_WSAGetLastError();
    void *value = zelk_os_TlsGetValue(slot);
    zelk_os_SetLastError(last_error);
    zelk_os_WSASetLastError(sockets_error);
    return value;
}

int zelk_key_assoc_create(zelk_thread_t *thread, zelk_key_t *key) {
    zelk_key_assoc_t *assoc =
        static_cast<zelk_key_assoc_t *>(zelk_os_calloc(1, sizeof(zelk_key_assoc_t)));
    if (!assoc) return ENOMEM;
    assoc->thread = thread;
    assoc->key = key;

    assoc->key_prev = nullptr;
    assoc->key_next = key->threads;
    if (key->threads) key->threads->key_prev = assoc;
    key->threads = assoc;

    assoc->thread_prev = nullptr;
    assoc->thread_next = thread->key_assocs;
    if (thread->key_assocs) thread->key_assocs->thread_prev = assoc;
    thread->key_assocs = assoc;
    return 0;
}

void zelk_key_assoc_destroy(zelk_key_assoc_t *assoc) {
    if (!assoc) return;
    zelk_unlink_from_thread(assoc);
    zelk_unlink_from_key(assoc);
    zelk_os_free(assoc);
}

// Runs on the ending thread itself, before its record is marked
// ZELK_STATE_LAST. Each sweep starts again from the head of the thread's list,
// so an association that a destructor made under another key is seen in the
// next sweep. When the pass ends the thread's list is empty.
void zelk_run_key_destructors(zelk_thread_t *thread) {
    // Only this thread adds to its own list, and other threads only remove
    // from it: a list read as empty here stays empty, and its lock need not be
    // made at all.
    if (!thread->key_assocs) return;

    int sweep = 0;
    int called;
    do {
        ++sweep;
        called = 0;

        zelk_lock_made(&thread->thread_lock);
        thread->next_assoc = thread->key_assocs;

        while (thread->next_assoc) {
            zelk_key_assoc_t *assoc = thread->next_assoc;
            zelk_key_t *key = assoc->key;
            // EBUSY: another thread holds the key lock. Lock order is key
            // before thread, so let go and try again. The key lock exists
            // wherever an association of the key does (pthread_key_delete
            // removes every association before it destroys the lock), so no
            // other failure can last, and it is met the same way: the lists
            // are never changed without both locks. The cursor stays;
            // pthread_key_delete moves it past an association it removes
            // meanwhile.
            if (pthread_mutex_trylock(&key->key_lock) != 0) {
                (void)pthread_mutex_unlock(&thread->thread_lock);
                zelk_os_Sleep(1);
                zelk_lock_made(&thread->thread_lock);
                continue;
            }

            thread->next_assoc = assoc->thread_next;
            void *value = zelk_os_TlsGetValue(key->slot);
            (void)zelk_os_TlsSetValue(key->slot, nullptr);

            if (value && sweep <= ZELK_DESTRUCTOR_SWEEPS) {
                // The association stays; a later sweep frees it once its slot
                // reads null. The slot is already clear, so the destructor
                // reads null under its own key. The routine is read before the
                // key lock goes: the key may be deleted once it is released.
                void (*destructor)(void *) = key->destructor;
                (void)pthread_mutex_unlock(&thread->thread_lock);
                (void)pthread_mutex_unlock(&key->key_lock);
                ++called;
                destructor(value);
            } else {
                zelk_key_assoc_destroy(assoc);
                (void)pthread_mutex_unlock(&thread->thread_lock);
                (void)pthread_mutex_unlock(&key->key_lock);
            }
            zelk_lock_made(&thread->thread_lock);
        }
        (void)pthread_mutex_unlock(&thread->thread_lock);
    } while (called > 0);
}

int zelk_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    zelk_key_t *made = static_cast<zelk_key_t *>(zelk_os_calloc(1, sizeof(zelk_key_t)));
    if (!made) {
        *key = nullptr;
        return ENOMEM;
    }
    made->slot = zelk_os_TlsAlloc();
    if (made->slot == TLS_OUT_OF_INDEXES) {
        zelk_os_free(made);
        *key = nullptr;
        return EAGAIN;
    }
    if (destructor) {
        made->destructor = destructor;
        made->key_lock = PTHREAD_MUTEX_INITIALIZER;
    }
    *key = made;
    return 0;
}

// Calls no destructor: values still held under the key are abandoned, and no
// destructor runs for them at thread end either.
void zelk_key_delete(pthread_key_t key) {
    // A key with associations has its lock made, and so has every thread on
    // its list: each lock is waited for rather than skipped, so no thread's
    // list is left pointing to the freed key.
    if (key->destructor && key->threads) {
        zelk_lock_made(&key->key_lock);
        while (key->threads) {
            zelk_key_assoc_t *assoc = key->threads;
            zelk_thread_t *thread = assoc->thread;
            zelk_lock_made(&thread->thread_lock);
            zelk_key_assoc_destroy(assoc);
            (void)pthread_mutex_unlock(&thread->thread_lock);
        }
        (void)pthread_mutex_unlock(&key->key_lock);
    }

    (void)zelk_os_TlsFree(key->slot);

    if (key->destructor) {
        // A destructor pass on another thread may hold the key lock for a
        // moment (it only ever tries it): wait until it lets go.
        while (pthread_mutex_destroy(&key->key_lock) == EBUSY) zelk_os_Sleep(1);
    }
    zelk_os_free(key);
}

extern "C" {

// The limit is checked before anything is made: a refused key costs nothing.
int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    if (!zelk_take_key_count()) {
        *key = nullptr;
        return EAGAIN;
    }
    int made = zelk_key_create(key, destructor);
    if (made != 0) (void)zelk_os_InterlockedDecrement(&zelk_keys_held);
    return made;
}

int pthread_key_delete(pthread_key_t key) {
    if (!key) return 0;
    zelk_key_delete(key);
    (void)zelk_os_InterlockedDecrement(&zelk_keys_held);
    return 0;
}

int pthread_setspecific(pthread_key_t key, const void *value) {
    // A null key stores nothing; checked before the caller's identity is
    // looked up, so that it makes no implicit record either.
    if (!key) return 0;

    zelk_thread_t *self;
    if (key == zelk_self_key) {
        // The library storing a thread's own record: the record being stored
        // is the caller's, unless the slot already holds one.
        self = static_cast<zelk_thread_t *>(zelk_slot_get(key->slot));
        if (!self) {
            if (!value) return ENOENT;
            self = static_cast<zelk_thread_t *>(const_cast<void *>(value));
        }
    } else {
        self = zelk_record_of(pthread_self());
        if (!self) return ENOENT;
    }

    if (key->destructor && value) {
        // A lock that cannot be made (no memory, no event) fails the store:
        // storing without an association would silently lose the destructor
        // call.
        int locked = zelk_lock(&key->key_lock);
        if (locked != 0) return locked;
        locked = zelk_lock(&self->thread_lock);
        if (locked != 0) {
            (void)pthread_mutex_unlock(&key->key_lock);
            return locked;
        }

        zelk_key_assoc_t *assoc = self->key_assocs;
        while (assoc && assoc->key != key) assoc = assoc->thread_next;
        int made = assoc ? 0 : zelk_key_assoc_create(self, key);

        (void)pthread_mutex_unlock(&self->thread_lock);
        (void)pthread_mutex_unlock(&key->key_lock);
        if (made != 0) return made;
    }

    // An association made above stays even when the write fails.
    if (!zelk_os_TlsSetValue(key->slot, const_cast<void *>(value))) return EAGAIN;
    return 0;
}

void *pthread_getspecific(pthread_key_t key) {
    if (!key) return nullptr;
    return zelk_slot_get(key->slot);
}

}  // extern "C"
