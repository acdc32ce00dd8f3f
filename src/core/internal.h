/*
 * What the subsystems share inside the library: the thread record, the key
 * records, the process-wide state and the internal routines that one
 * subsystem calls in another. Records private to one subsystem live in that
 * subsystem's own header.
 *
 * Global lock order (a lock listed earlier is taken first):
 *   zelk_record_pool_lock  before a record's cancel_lock (pthread_detach and a record's recycle)
 *   a key's key_lock       before a thread's thread_lock (the destructor pass only tries key_lock)
 *   zelk_cond_init_lock, zelk_rwlock_init_lock  before zelk_cond_registry_lock
 *   zelk_record_pool_lock  before zelk_signal_lock (pthread_kill)
 * The initialisation locks of mutexes and spin locks are never held across a wait.
 */
#ifndef ZELK_CORE_INTERNAL_H
#define ZELK_CORE_INTERNAL_H

#include "core/platform.h"

#include <pthread.h>
#include <stdint.h>

struct zelk_key_assoc_t;
struct zelk_mutex_t_;

// ----------------------------------------------------------- thread record

enum zelk_thread_state : int {
    ZELK_STATE_INITIAL = 0,
    ZELK_STATE_RUNNING = 1,
    ZELK_STATE_CANCEL_PENDING = 3,
    ZELK_STATE_CANCELING = 4,
    ZELK_STATE_LAST = 6,
};

constexpr unsigned ZELK_THREAD_IMPLICIT = 1;  // bit of flags: a thread the library did not start

// A thread name's bytes with its nul, as glibc's limit (TASK_COMM_LEN).
constexpr int ZELK_THREAD_NAME_MAX = 16;

constexpr int ZELK_UNWIND_EXIT = 1;
constexpr int ZELK_UNWIND_CANCEL = 2;

// One per thread the library knows. Every field is zero in a record fresh from
// the heap; a recycled one keeps only cancel_event, cancel_event_set and its two
// locks (core/records.cpp). Who guards what:
//   pool_next, and self.reuse_count changes   zelk_record_pool_lock
//   state, cancel_state, cancel_type, the use of cancel_event   cancel_lock
//   key_assocs, next_assoc, priority changes   thread_lock
struct zelk_thread_t {
    DWORD thread_id;
    HANDLE thread_handle;
    pthread_t self;               // this record's address and its current reuse count
    zelk_thread_t *pool_next;     // 0 out of the pool, ZELK_POOL_END last in the pool
    volatile int state;           // zelk_thread_state
    void *exit_status;
    int detach_state;
    pthread_mutex_t thread_lock;  // starts as PTHREAD_MUTEX_INITIALIZER
    int priority;
    pthread_mutex_t cancel_lock;  // starts as PTHREAD_MUTEX_INITIALIZER
    int cancel_state;
    int cancel_type;
    HANDLE cancel_event;          // manual reset; kept with the record in the pool
    int cancel_event_set;         // 1 once a cancel request set cancel_event; cancel_lock
    jmp_buf jump_point;
    unsigned flags;
    zelk_key_assoc_t *key_assocs;
    zelk_key_assoc_t *next_assoc;
    // pthread_setname_np: written and read under thread_lock; "" until named.
    char name[ZELK_THREAD_NAME_MAX];
    // The robust mutexes this thread holds, most recent first; only this
    // thread touches the list (locks/robust.cpp).
    zelk_mutex_t_ *robust_held;
    // The thread's stack, noted by the thread itself when its record is made
    // (both 0 when it could not be read); fixed from then on.
    void *stack_low;
    size_t stack_size;
    DWORD_PTR affinity;  // the mask the library last gave the thread; 0 when none; thread_lock
    // Address waits (core/wake.h). wait_address: the word of the cancellable
    // wait the thread sleeps in, published by the thread itself, claimed by a
    // canceller (ZELK_POKING) while it wakes the thread; null otherwise;
    // changed only by interlocked operations. address_sleep: non-zero while
    // the thread is inside WaitOnAddress; written only by the thread itself.
    void *volatile wait_address;
    volatile LONG address_sleep;
    // Non-zero while the thread is inside a library call that can block, take
    // an internal lock or call the system (zelk_library_enter); written only
    // by the thread itself, read by a canceller while the thread is
    // suspended. An asynchronous request never redirects a thread while it is
    // non-zero: the request waits as a deferred one, and the thread acts on
    // it when it leaves the library (zelk_library_leave) or at a
    // cancellation point.
    volatile int library_depth;
    // Signals (signals/signals.cpp), bit n for signal n; all under
    // zelk_signal_lock, except that the thread reads its own sig_blocked
    // without it (only the thread itself changes it, or its creator before
    // it runs). sig_pending: sent to this thread by pthread_kill.
    // sig_awaited: the set of the sigwait the thread is in (0 outside one),
    // while it is on the waiter list through sig_next_waiter. sig_given:
    // console signals handed to it there. sig_event: auto-reset, made by the
    // thread's first wait, closed at its end. sig_counted: the thread counts
    // in the process's view of who blocks what.
    ULONG sig_blocked;
    ULONG sig_pending;
    ULONG sig_awaited;
    ULONG sig_given;
    HANDLE sig_event;
    zelk_thread_t *sig_next_waiter;
    int sig_counted;
};

// Widths the records and handles rely on. A pthread_t is a record pointer and a
// 32-bit reuse count: 8 bytes on i686, 16 (pointer, count, padding) on x86-64.
// The jump point is msvcrt's jmp_buf: 16 ints on i686 (_JUMP_BUFFER of
// _setjmp3), 16 16-byte words on x86-64 (registers, Xmm6-Xmm15, MxCsr).
#ifdef _WIN64
static_assert(sizeof(jmp_buf) == 256, "the jump point is msvcrt's 64-bit _JUMP_BUFFER");
static_assert(sizeof(pthread_t) == 16, "pthread_t is a 64-bit pointer and a padded 32-bit count");
#else
static_assert(sizeof(jmp_buf) == 16 * sizeof(int), "the jump point is 16 words");
static_assert(sizeof(pthread_t) == 8, "pthread_t is two 32-bit words");
#endif
static_assert(sizeof(pthread_t) == 2 * sizeof(void *) && offsetof(pthread_t, reuse_count) == sizeof(void *),
              "pthread_t is two pointer-sized words: the record, then the count");
static_assert(sizeof(HANDLE) == sizeof(void *) && sizeof(ULONG_PTR) == sizeof(void *),
              "handles and handle-sized words are pointer-sized");
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4, "LONG and DWORD are 32-bit on both targets");

#define ZELK_POOL_END (reinterpret_cast<zelk_thread_t *>(1))

inline zelk_thread_t *zelk_record_of(pthread_t thread) {
    return static_cast<zelk_thread_t *>(thread.record);
}

// ---------------------------------------------------------------- keys

struct zelk_key_t_ {
    DWORD slot;
    void (*destructor)(void *);
    pthread_mutex_t key_lock;  // PTHREAD_MUTEX_INITIALIZER with a destructor, else 0 and unused
    zelk_key_assoc_t *threads;
};
typedef zelk_key_t_ zelk_key_t;

// One thread's link to one key with a destructor; on both lists at once.
// Both lists change only while the key's key_lock and the thread's
// thread_lock are both held.
struct zelk_key_assoc_t {
    zelk_thread_t *thread;
    zelk_key_t *key;
    zelk_key_assoc_t *thread_next;
    zelk_key_assoc_t *key_next;
    zelk_key_assoc_t *thread_prev;
    zelk_key_assoc_t *key_prev;
};

// ------------------------------------------------------- process-wide state

typedef LONG(WINAPI *zelk_compare_exchange_fn)(LONG volatile *target, LONG exchange,
                                              LONG comparand);
typedef DWORD(WINAPI *zelk_register_cancellation_fn)(PAPCFUNC routine, HANDLE thread,
                                                    DWORD data);

extern int zelk_attached;
extern zelk_key_t *zelk_self_key;
// The self key's slot while the key exists and its slot lies in the thread's
// own block (below ZELK_TEB_SLOTS); ZELK_SELF_SLOT_NONE otherwise. Set and
// cleared with zelk_self_key (core/entry.cpp). A copy of key->slot so that
// the owner-tracking mutexes find the caller's record two dependent loads
// sooner; inline so that x86-64 code reads it directly, not through a
// reference to another module's data.
constexpr DWORD ZELK_SELF_SLOT_NONE = 0xFFFFFFFF;
inline DWORD zelk_self_slot = ZELK_SELF_SLOT_NONE;
extern zelk_key_t *zelk_cleanup_stack_key;
extern int zelk_multiprocessor;
// Turns of bounded spinning a waiter may make before it sleeps on a kernel
// object: ZELK_SPIN_TURNS when the process may use more than one processor
// (read from its affinity mask at attach), 0 otherwise. A process whose mask
// shrinks to one processor later keeps spinning, but never longer than the bound.
extern int zelk_spin_turns;
constexpr int ZELK_SPIN_TURNS = 2000;
// At most this many threads spin at once (half the usable processors, at
// least one); the others sleep at once, so that spinners never take the
// processors from the threads they wait for. zelk_spinners counts them.
extern int zelk_spinners_allowed;
extern volatile LONG zelk_spinners;

// One turn of a wait for another thread's next step, a few instructions away
// (a claim it has made and the store that completes it): a pause while
// spinning is allowed, for the first ZELK_PEER_PAUSES turns, when the other
// thread is most likely running on another processor; then yields, which give
// the processor to it when it was preempted (always, with one processor usable:
// it cannot run while this thread spins); then naps of a millisecond, which let
// it run whatever its priority. `turn` starts at 0 and counts the turns.
constexpr int ZELK_PEER_PAUSES = 64;
constexpr int ZELK_PEER_YIELDS = 16;
inline void zelk_wait_for_peer(int *turn) {
    int now = (*turn)++;
    if (zelk_spin_turns != 0 && now < ZELK_PEER_PAUSES)
        zelk_os_pause();
    else if (now < ZELK_PEER_PAUSES + ZELK_PEER_YIELDS)
        zelk_os_Sleep(0);
    else
        zelk_os_Sleep(1);
}
extern zelk_compare_exchange_fn zelk_interlocked_compare_exchange;
extern zelk_register_cancellation_fn zelk_register_cancellation;
extern unsigned zelk_features;
extern int zelk_concurrency;
extern HMODULE zelk_kernel32_module;
extern HMODULE zelk_quserex_module;
// True when records made from now on sleep on an address (core/wake.h)
// rather than on a kernel object: set at attach when the system has
// WaitOnAddress; the testing build can change it between tests.
extern bool zelk_address_waits;

// The process's first thread (the one that runs main), noted at a process
// attach made as the process starts; 0 when the library was loaded later.
extern DWORD zelk_main_thread_id;

extern zelk_thread_t *zelk_record_pool_head;
extern zelk_thread_t *zelk_record_pool_tail;

extern CRITICAL_SECTION zelk_record_pool_lock;
extern CRITICAL_SECTION zelk_mutex_init_lock;
extern CRITICAL_SECTION zelk_cond_registry_lock;
extern CRITICAL_SECTION zelk_cond_init_lock;
extern CRITICAL_SECTION zelk_rwlock_init_lock;
extern CRITICAL_SECTION zelk_spin_init_lock;

// The compare-exchange every lock word is taken with: the inline instruction
// of the platform layer, counted there. Attach still looks up the kernel's
// routine (zelk_interlocked_compare_exchange, the feature bit) for callers
// that ask; calling it through a pointer cost as much as the rest of an
// owner-tracking lock.
inline LONG zelk_compare_exchange(LONG volatile *target, LONG exchange, LONG comparand) {
    return zelk_os_compare_exchange(target, exchange, comparand);
}

// Compare-exchange of a pointer-sized word. On i686 a pointer is one LONG and
// this is zelk_compare_exchange itself. On x86-64 it is the processor's 64-bit
// cmpxchg (zelk_compare_exchange_pointer_builtin), counted as CompareExchange.
#ifdef _WIN64
void *zelk_compare_exchange_pointer_builtin(void *volatile *target, void *exchange, void *comparand);
#endif
inline void *zelk_compare_exchange_pointer(void *volatile *target, void *exchange, void *comparand) {
#ifdef _WIN64
    (void)ZELK_CALL(CompareExchange);
    return zelk_compare_exchange_pointer_builtin(target, exchange, comparand);
#else
    return reinterpret_cast<void *>(zelk_compare_exchange(reinterpret_cast<LONG volatile *>(target),
                                                          reinterpret_cast<LONG>(exchange),
                                                          reinterpret_cast<LONG>(comparand)));
#endif
}

// ------------------------------------------------------ core (src/core)

LONG WINAPI zelk_compare_exchange_fallback(LONG volatile *target, LONG exchange, LONG comparand);
int zelk_processor_count(int *count);  // 0, or EAGAIN when the affinity mask cannot be read
int zelk_init_globals();
void zelk_release_globals();
// The end of a thread, on the ending thread: cancellation disabled, the key
// destructors, ZELK_STATE_LAST, and the release of a detached record (its self
// slot cleared). Library threads run it in their start wrapper; thread detach
// runs it for threads the library did not start.
void zelk_thread_end(zelk_thread_t *record);
void zelk_note_main_thread();

pthread_t zelk_record_obtain();
void zelk_record_recycle(pthread_t thread);
void zelk_record_release(pthread_t thread);
// Gives a pooled record back to the heap with what it kept (global release).
void zelk_record_free(zelk_thread_t *record);
// The validation rule; the caller holds zelk_record_pool_lock. With
// need_thread_handle, the record must also have a Windows thread.
bool zelk_handle_matches(pthread_t thread, bool need_thread_handle);
// Takes and releases zelk_record_pool_lock around zelk_handle_matches(thread, true):
// 0, or ESRCH.
int zelk_validate_live_thread(pthread_t thread);

// ------------------------------------------- clocks and deadlines (src/core)

// A caller's struct timespec, read from either layout (8 or 16 bytes) into
// 64-bit seconds.
struct zelk_timespec {
    int64_t tv_sec;
    long tv_nsec;
};

// An absolute time on one clock (CLOCK_REALTIME or CLOCK_MONOTONIC), in
// nanoseconds from that clock's zero; saturated at the ends of the range.
struct zelk_deadline {
    int64_t ns;
    int clock;
};

constexpr int64_t ZELK_NS_PER_SECOND = 1000000000;

// Reads the caller's timespec; null stays null.
template <typename Timespec>
inline const zelk_timespec *zelk_widen(const Timespec *given, zelk_timespec *wide) {
    if (!given) return nullptr;
    wide->tv_sec = given->tv_sec;
    wide->tv_nsec = given->tv_nsec;
    return wide;
}

inline bool zelk_nsec_valid(long nsec) { return nsec >= 0 && nsec < ZELK_NS_PER_SECOND; }
inline bool zelk_deadline_clock_valid(int clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC;
}

// Looks up the precise wall clock and reads the counter frequency; attach calls it.
void zelk_clock_probe();
// The current time of CLOCK_REALTIME or CLOCK_MONOTONIC in nanoseconds: one
// clock read, no lock, no allocation.
int64_t zelk_clock_now(int clock);
// Seconds and nanoseconds to nanoseconds, saturated.
int64_t zelk_timespec_ns(const zelk_timespec *time);
// An absolute deadline on clock: EINVAL when tv_nsec is outside 0..999,999,999
// (the clock is the caller's to check), else 0.
int zelk_deadline_make(zelk_deadline *deadline, int clock, const zelk_timespec *abstime);
// Milliseconds to wait for the deadline, rounded up so that a wait of that
// length never ends before it; 0 once it has passed, never INFINITE.
DWORD zelk_deadline_ms(const zelk_deadline *deadline);
// The deadline of a timed wait: EINVAL for a null abstime (a timed wait needs
// one), a clock other than CLOCK_REALTIME and CLOCK_MONOTONIC, or tv_nsec
// out of range; else 0 and *deadline.
int zelk_deadline_read(zelk_deadline *deadline, int clock, const zelk_timespec *abstime);

// The waits behind every timed and clock-taking call; a null deadline waits
// without limit. A Windows wait that times out before the deadline by its
// clock waits again for the rest, so none of them ends early.
//   cancel/wait.cpp  a cancelable wait on handle; first_ms is the deadline's
//                    distance read by the caller before it started
int zelk_cancelable_wait_until(HANDLE handle, const zelk_deadline *deadline, DWORD first_ms);
//   locks/mutex.cpp  pthread_mutex_timedlock's wait, with its results
int zelk_mutex_lock_until(pthread_mutex_t *mutex, const zelk_deadline *deadline);
//   wait/cond.cpp    pthread_cond_timedwait's wait, with its results
int zelk_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, const zelk_deadline *deadline);
//   wait/sem.cpp     sem_timedwait's wait: 0, or -1 with errno
int zelk_sem_wait_until(sem_t *sem, const zelk_deadline *deadline);
// The same wait for a caller whose own cleanup handler, already pushed (or
// cancellation disabled when it could not be), speaks for the semaphore: no
// handler of the semaphore's is pushed or popped. While the wait is open,
// *claimed names the semaphore's record, and the caller's handler must call
// zelk_sem_wait_abandoned(claimed) before anything else, which withdraws the
// claim as the semaphore's handler would. A condition variable's queue wait.
// A null `claimed` is zelk_sem_wait_until.
struct zelk_sem_t_;
int zelk_sem_wait_until_owned(sem_t *sem, const zelk_deadline *deadline, zelk_sem_t_ **claimed);
void zelk_sem_wait_abandoned(zelk_sem_t_ **claimed);

// Notes the calling thread's stack (its reservation) in its own record.
void zelk_record_note_stack(zelk_thread_t *record);

// ------------------------------------------ thread-specific data (src/tsd)

// The slot read behind every value the library reads on a caller's behalf:
// preserves both last-error values. A slot in the thread's block is one load
// that changes neither; a later slot goes through TlsGetValue with both values
// saved and restored around it.
void *zelk_slot_get_saving_errors(DWORD slot);
inline void *zelk_slot_get(DWORD slot) {
    if (slot < ZELK_TEB_SLOTS) return zelk_os_teb_slot(slot);
    return zelk_slot_get_saving_errors(slot);
}
// Keys made and deleted without counting them against PTHREAD_KEYS_MAX: the
// library's own (the cleanup-stack key, and the self key's deletion).
// pthread_key_create and pthread_key_delete are these plus the count.
int zelk_key_create(pthread_key_t *key, void (*destructor)(void *));
void zelk_key_delete(pthread_key_t key);
int zelk_key_assoc_create(zelk_thread_t *thread, zelk_key_t *key);
void zelk_key_assoc_destroy(zelk_key_assoc_t *assoc);
void zelk_run_key_destructors(zelk_thread_t *thread);
void zelk_cleanup_pop_all(int execute);

// The caller's handle as pthread_self gives it, with the common case inline:
// a thread that has its record reads it from the self slot in one load.
// No key, or a slot past the block: zelk_self_beyond reads it through the
// key record as pthread_self does.
pthread_t zelk_self_beyond();
// The caller's record when the one load of the self slot finds it, else null
// (no record yet, or a slot past the block): for fast paths that must make no
// call, and leave every other case to zelk_self.
inline zelk_thread_t *zelk_self_known() {
    DWORD slot = zelk_self_slot;
    if (slot >= ZELK_TEB_SLOTS) return nullptr;
    return static_cast<zelk_thread_t *>(zelk_os_teb_slot(slot));
}
inline pthread_t zelk_self() {
    zelk_thread_t *own = zelk_self_known();
    if (own) return own->self;
    return zelk_self_slot < ZELK_TEB_SLOTS ? pthread_self() : zelk_self_beyond();
}

// Hands every robust mutex the ending thread still holds to its next locker
// (locks/robust.cpp); the thread end (zelk_thread_end) calls it on the ending
// thread.
void zelk_robust_owner_ended(zelk_thread_t *thread);

// ------------------------------------------------------ signals (src/signals)

// The mask a thread created now by the caller starts with: the caller's.
ULONG zelk_signal_mask_to_inherit();
// A thread's start, on the thread (a library thread, or one given an
// implicit record), and its end: what the process knows of its mask. Neither
// makes a call until a thread of the process has used a signal call.
void zelk_signal_thread_starts(zelk_thread_t *record);
void zelk_signal_thread_ends(zelk_thread_t *record);
// Process detach: the console handler and the signal lock go.
void zelk_signal_release();

// ---------------------------------------------------- threads (src/threads)

int zelk_set_thread_priority(pthread_t thread, int policy, int priority);
// The main thread ending by pthread_exit or cancellation, after its cleanup
// handlers: its thread end, then a wait for every other thread of the process,
// then exit(0). Returns only when the process's threads cannot be listed.
void zelk_main_thread_end(zelk_thread_t *self);
unsigned __stdcall zelk_thread_start(void *start_params);

// ------------------------------------------------- cancellation (src/cancel)

[[noreturn]] void zelk_unwind(int code);
// The unwinding proper, for the caller's own record: the cleanup handlers,
// then the jump to the start wrapper, or the end of a thread the library did
// not start.
[[noreturn]] void zelk_unwind_thread(zelk_thread_t *self, int code);
[[noreturn]] void WINAPI zelk_cancel_self(ULONG_PTR ignored);

// The stretch of a library call in which an asynchronous cancel must not
// land. Raised and lowered only by the thread itself, around the calls that
// can block, take an internal lock or call the system; the uncontended fast
// paths (mutex lock and unlock, semaphore posts, pthread_getspecific, once)
// raise nothing: in the DLL the canceller also refuses to redirect a thread
// whose instruction pointer lies in the library's own image or in system
// code (cancel/cancel.cpp), so those paths need no counter. The compiler
// barriers keep the library's work inside the stretch.
void zelk_library_leave_with_request(zelk_thread_t *self);
inline void zelk_library_enter(zelk_thread_t *self) {
    self->library_depth = self->library_depth + 1;
    __asm__ __volatile__("" ::: "memory");
}
inline void zelk_library_leave(zelk_thread_t *self) {
    __asm__ __volatile__("" ::: "memory");
    // A request that met the thread inside the library waits as a deferred
    // one: the outermost call acts on it as it leaves (cancel/cancel.cpp).
    if (self->library_depth == 1 && self->state == ZELK_STATE_CANCEL_PENDING) {
        zelk_library_leave_with_request(self);
        return;
    }
    self->library_depth = self->library_depth - 1;
}
DWORD WINAPI zelk_redirect_cancellation(PAPCFUNC routine, HANDLE thread, DWORD data);
int zelk_cancelable_wait(HANDLE handle, DWORD timeout_ms);
// A sleep until the deadline that a request ends (nanosleep, clock_nanosleep).
void zelk_cancelable_sleep_until(const zelk_deadline *deadline);

// ---------------------------------------------- waiting primitives (src/wait)

// Not a cancellation point; 0, or -1 with errno like the sem_ functions.
int zelk_sem_wait_plain(sem_t *sem);
// A condition variable's release of many waiters: sem_post_multiple, except
// that at most `woken` of the threads blocked on the semaphore are woken now
// and each thread that leaves with one of these units wakes the next with
// zelk_sem_wake_next (core/wake.h, zelk_count_release_relayed). The caller of
// zelk_sem_wake_next must keep the semaphore alive across the call.
int zelk_sem_post_relayed(sem_t *sem, int count, int woken);
void zelk_sem_wake_next(sem_t *sem);

struct zelk_cond_t_;
extern zelk_cond_t_ *zelk_cond_registry_head;
extern zelk_cond_t_ *zelk_cond_registry_tail;

// ------------------------------------------------------------------ misc

#ifdef ZELK_STATIC
// Keeps the self-attaching TLS callback (core/static_attach.cpp) in every
// program that links the static library.
extern "C" const PIMAGE_TLS_CALLBACK zelk_tls_callback_entry;
__attribute__((used)) static const void *const zelk_tls_callback_anchor = &zelk_tls_callback_entry;
#endif

// Exported names that share one routine are aliases: the same address for each.
// The alias keeps the type the public header gives its name.
#define ZELK_ALIAS(alias_name, target_name)                                    \
    extern "C" decltype(alias_name) alias_name __attribute__((alias(#target_name)));

#endif  // ZELK_CORE_INTERNAL_H
