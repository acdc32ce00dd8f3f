/*
 * Signals as far as Windows carries them: the set operations, each thread's
 * mask (inherited by the threads it creates), signals sent to one thread with
 * pthread_kill, the console's signals directed at the process (Ctrl+C is
 * SIGINT, Ctrl+Break SIGBREAK, close, logoff and shutdown SIGTERM), and the
 * waits that take them: sigwait, sigwaitinfo and sigtimedwait.
 *
 * No handler is ever run on a thread other than the caller: Windows has no
 * way to interrupt another thread at a safe point. A signal for a thread
 * stays pending until the thread takes it with a wait; only a thread that
 * sends itself, or unblocks, a signal the C run time knows has it delivered
 * at once, through raise() on its own stack.
 *
 * A console signal (the console's control handler, installed the first time
 * a thread blocks or waits for one of the three) goes to the oldest thread
 * waiting for it; with none waiting, it stays pending for the process when
 * every thread counted blocks it, and is otherwise passed on to the next
 * handler (the run time's signal() handler, or Windows' default, which ends
 * the process). The threads counted are those that began after the first
 * signal call of the process, and every thread that has made one: until a
 * thread uses a signal call nothing here makes a call, and a program that
 * never does keeps Windows' own behaviour.
 *
 * Locks: zelk_signal_lock guards every record's sig_* fields and the state
 * below. It is held for a few steps at a time, never across a wait, a raise()
 * or SetConsoleCtrlHandler (the console's handler takes it, and Windows may
 * hold its own lock while it calls the handler); the only kernel call under
 * it is the SetEvent that wakes a waiter. zelk_record_pool_lock comes first:
 * pthread_kill validates the handle and makes the signal pending under both,
 * so that the record cannot pass to another thread in between.
 *
 * A waiter looks for a pending signal and puts itself on the waiter list in
 * one hold of the lock, then sleeps on its own auto-reset event through the
 * cancellable wait; whoever makes a signal pending for it sets the event
 * under the lock, so no signal is missed. A signal that comes while a cancel
 * is pending wins, as a handle does in the cancellable wait, and the cancel
 * stays pending; a waiter leaving by a cancel gives the console signals it
 * was handed back to the process from a cleanup handler, so none is lost.
 *
 * No frame here holds an object with a destructor: the wait may unwind.
 */
#include "core/internal.h"
#include "core/time64.h"

#include <signal.h>

namespace {

// Guards every record's sig_* fields and the process's signal state. Made at
// the process's first signal call (a program that makes none never has it)
// and deleted at process detach; zelk_signal_lock_state is 0 before, 1 while
// one thread makes it, 2 once it is there, changed by compare-exchange.
CRITICAL_SECTION zelk_signal_lock;
volatile LONG zelk_signal_lock_state;

void zelk_signal_lock_take() {
    for (;;) {
        LONG state = zelk_compare_exchange(&zelk_signal_lock_state, 1, 0);
        if (state == 2) break;
        if (state == 0) {
            zelk_os_InitializeCriticalSection(&zelk_signal_lock);
            (void)zelk_os_InterlockedExchange(&zelk_signal_lock_state, 2);
            break;
        }
        zelk_os_Sleep(0);  // another thread is making it
    }
    zelk_os_EnterCriticalSection(&zelk_signal_lock);
}

// The run time's signal numbers are 1..NSIG-1.
constexpr int ZELK_SIGNAL_LAST = NSIG - 1;
constexpr int ZELK_SIGKILL = 9;

constexpr ULONG zelk_bit(int sig) { return 1UL << sig; }

constexpr ULONG ZELK_ALL_SIGNALS = ((1UL << (ZELK_SIGNAL_LAST + 1)) - 1) & ~1UL;
// POSIX: SIGKILL cannot be blocked (SIGSTOP has no number here).
constexpr ULONG ZELK_MASKABLE = ZELK_ALL_SIGNALS & ~zelk_bit(ZELK_SIGKILL);
constexpr ULONG ZELK_CONSOLE_SIGNALS = zelk_bit(SIGINT) | zelk_bit(SIGBREAK) | zelk_bit(SIGTERM);
// The signals the run time's raise() delivers (to the handler signal() gave,
// or to its default action); it refuses the others.
constexpr ULONG ZELK_RUNTIME_SIGNALS = zelk_bit(SIGINT) | zelk_bit(SIGILL) | zelk_bit(SIGFPE) |
                                       zelk_bit(SIGSEGV) | zelk_bit(SIGTERM) |
                                       zelk_bit(SIGBREAK) | zelk_bit(SIGABRT);
static_assert(ZELK_SIGNAL_LAST < 32, "a set of signals fits one 32-bit word");
static_assert(sizeof(sigset_t) >= sizeof(ULONG), "sigset_t holds every signal's bit");

// Process-wide, under zelk_signal_lock. zelk_signals_used is also read
// without it, as a hint that may lag: a thread that begins just as the first
// signal call is made may go uncounted, which only ever makes "every thread
// blocks it" true a little sooner.
volatile int zelk_signals_used;
ULONG zelk_process_pending;           // console signals no thread has taken yet
int zelk_counted_threads;
int zelk_blocking_threads[ZELK_SIGNAL_LAST + 1];  // counted threads that block each signal
zelk_thread_t *zelk_waiters;          // threads in a wait, oldest first
// A record counts in this generation when its sig_counted equals it; a
// process detach starts a new one, so records counted before it are not
// taken off counts that were reset.
int zelk_signal_generation = 1;

// 0: no console handler; 1: being installed; 2: installed. Changed by
// compare-exchange, outside zelk_signal_lock.
volatile LONG zelk_console_state;

bool zelk_signal_valid(int sig) { return sig >= 1 && sig <= ZELK_SIGNAL_LAST; }

int zelk_lowest_signal(ULONG set) {
    for (int sig = 1; sig <= ZELK_SIGNAL_LAST; ++sig)
        if (set & zelk_bit(sig)) return sig;
    return 0;
}

ULONG zelk_bits_of(const sigset_t *set) { return static_cast<ULONG>(*set & ZELK_ALL_SIGNALS); }

// ------------------------------------- who blocks what (zelk_signal_lock held)

void zelk_count_mask(ULONG mask, int delta) {
    for (int sig = 1; sig <= ZELK_SIGNAL_LAST; ++sig)
        if (mask & zelk_bit(sig)) zelk_blocking_threads[sig] += delta;
}

bool zelk_counted(const zelk_thread_t *record) {
    return record->sig_counted == zelk_signal_generation;
}

void zelk_count_thread(zelk_thread_t *record) {
    if (zelk_counted(record)) return;
    record->sig_counted = zelk_signal_generation;
    ++zelk_counted_threads;
    zelk_count_mask(record->sig_blocked, 1);
}

void zelk_uncount_thread(zelk_thread_t *record) {
    if (!zelk_counted(record)) return;
    record->sig_counted = 0;
    --zelk_counted_threads;
    zelk_count_mask(record->sig_blocked, -1);
}

// The caller's first signal call: from now on threads are counted.
void zelk_signals_begin(zelk_thread_t *self) {
    zelk_signals_used = 1;
    zelk_count_thread(self);
}

// -------------------------------------------- the waiter list (lock held)

void zelk_list_waiter(zelk_thread_t *self, ULONG wanted) {
    self->sig_awaited = wanted;
    self->sig_next_waiter = nullptr;
    zelk_thread_t **link = &zelk_waiters;
    while (*link) link = &(*link)->sig_next_waiter;
    *link = self;
}

void zelk_unlist_waiter(zelk_thread_t *self) {
    self->sig_awaited = 0;
    for (zelk_thread_t **link = &zelk_waiters; *link; link = &(*link)->sig_next_waiter) {
        if (*link == self) {
            *link = self->sig_next_waiter;
            break;
        }
    }
    self->sig_next_waiter = nullptr;
}

// A signal for the process: handed to the oldest thread waiting for it, else
// kept pending for the process when keep says so or every counted thread
// blocks it. False when nobody takes it.
bool zelk_direct_to_process(int sig, bool keep) {
    ULONG bit = zelk_bit(sig);
    for (zelk_thread_t *waiter = zelk_waiters; waiter; waiter = waiter->sig_next_waiter) {
        if (!(waiter->sig_awaited & bit)) continue;
        // Off the list at once: the next console signal goes to another waiter.
        zelk_unlist_waiter(waiter);
        waiter->sig_given |= bit;
        (void)zelk_os_SetEvent(waiter->sig_event);
        return true;
    }
    if (keep || (zelk_counted_threads > 0 && zelk_blocking_threads[sig] == zelk_counted_threads)) {
        zelk_process_pending |= bit;
        return true;
    }
    return false;
}

// Takes the lowest pending signal of wanted for the caller: one handed to it,
// then one sent to it, then one pending for the process. 0 when none.
int zelk_take_pending(zelk_thread_t *self, ULONG wanted, int *code) {
    ULONG *sources[3] = {&self->sig_given, &self->sig_pending, &zelk_process_pending};
    const int codes[3] = {SI_KERNEL, SI_USER, SI_KERNEL};
    for (int source = 0; source < 3; ++source) {
        int sig = zelk_lowest_signal(*sources[source] & wanted);
        if (sig == 0) continue;
        *sources[source] &= ~zelk_bit(sig);
        *code = codes[source];
        return sig;
    }
    return 0;
}

// ------------------------------------------------------ the console

// What a console event means here; true when the library took it.
bool zelk_console_signal(DWORD event, int *taken_sig) {
    int sig;
    switch (event) {
    case CTRL_C_EVENT:
        sig = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        sig = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        sig = SIGTERM;
        break;
    default:
        return false;
    }
    zelk_signal_lock_take();
    bool taken = zelk_direct_to_process(sig, false);
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
    *taken_sig = sig;
    return taken;
}

// Windows calls it on a thread of its own; it touches no thread-local state.
BOOL WINAPI zelk_console_handler(DWORD event) {
    int sig = 0;
    bool taken = zelk_console_signal(event, &sig);
    // Windows ends the process once the handler of a close, logoff or
    // shutdown returns: the handler stays until the program has ended the
    // process itself, or Windows does at the end of its grace period.
    if (taken && sig == SIGTERM) zelk_os_Sleep(INFINITE);
    return taken ? TRUE : FALSE;
}

// Installs the console handler once; 0, or EAGAIN when Windows refuses it.
int zelk_console_handler_needed() {
    for (;;) {
        LONG state = zelk_compare_exchange(&zelk_console_state, 1, 0);
        if (state == 2) return 0;
        if (state == 0) break;
        zelk_os_Sleep(0);  // another thread is installing it
    }
    if (!zelk_os_SetConsoleCtrlHandler(zelk_console_handler, TRUE)) {
        (void)zelk_os_InterlockedExchange(&zelk_console_state, 0);
        return EAGAIN;
    }
    (void)zelk_os_InterlockedExchange(&zelk_console_state, 2);
    return 0;
}

// ------------------------------------------------------------ the waits

// A waiter left by a cancel: it is taken off the list, and the console
// signals it was handed go to another waiter or stay pending for the process.
void zelk_withdraw_cancelled_waiter(void *argument) {
    zelk_thread_t *self = static_cast<zelk_thread_t *>(argument);
    zelk_signal_lock_take();
    zelk_unlist_waiter(self);
    ULONG given = self->sig_given;
    self->sig_given = 0;
    for (int sig = zelk_lowest_signal(given); sig != 0; sig = zelk_lowest_signal(given)) {
        given &= ~zelk_bit(sig);
        (void)zelk_direct_to_process(sig, true);
    }
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
}

// Waits for a signal of wanted (non-empty, valid) until the deadline (null:
// no limit). 0 with *sig and *code, EAGAIN when the deadline came first or
// nothing could be made for the wait, EINVAL when the wait failed.
// Does not return when the caller is cancelled.
int zelk_signal_wait(ULONG wanted, const zelk_deadline *deadline, int *sig, int *code) {
    zelk_thread_t *self = zelk_record_of(pthread_self());
    if (!self) return EAGAIN;
    // A cancel pending at the call is acted on before any signal is taken.
    pthread_testcancel();
    if ((wanted & ZELK_CONSOLE_SIGNALS) && zelk_console_handler_needed() != 0) return EAGAIN;
    if (!self->sig_event) {
        // Published to signallers by the lock taken below, before the thread
        // first goes on the waiter list.
        self->sig_event = zelk_os_CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!self->sig_event) return EAGAIN;
    }

    DWORD wait_ms = deadline ? zelk_deadline_ms(deadline) : INFINITE;
    for (;;) {
        zelk_signal_lock_take();
        zelk_signals_begin(self);
        int found = zelk_take_pending(self, wanted, code);
        bool waits = found == 0 && wait_ms != 0;
        if (waits) zelk_list_waiter(self, wanted);
        zelk_os_LeaveCriticalSection(&zelk_signal_lock);
        if (found != 0) {
            *sig = found;
            return 0;
        }
        if (!waits) return EAGAIN;

        // A push that could not store its record pops nothing, so that an
        // outer record of the program's is never taken off.
        zelk_cleanup_t withdraw;
        bool pushed = zelk_push_cleanup(&withdraw, zelk_withdraw_cancelled_waiter, self) == 0;
        int result = zelk_cancelable_wait_until(self->sig_event, deadline, wait_ms);
        if (pushed) (void)zelk_pop_cleanup(0);

        if (result != 0 && result != ETIMEDOUT) {
            zelk_withdraw_cancelled_waiter(self);
            return EINVAL;
        }
        zelk_signal_lock_take();
        zelk_unlist_waiter(self);
        zelk_os_LeaveCriticalSection(&zelk_signal_lock);
        // After a time-out the next turn only looks once more, so that a
        // signal made pending at the last moment is taken, not left.
        wait_ms = result == ETIMEDOUT ? 0 : deadline ? zelk_deadline_ms(deadline) : INFINITE;
    }
}

// The set a wait is for: EINVAL when it is null, empty or holds SIGKILL.
int zelk_wait_set(const sigset_t *set, ULONG *wanted) {
    if (!set) return EINVAL;
    *wanted = zelk_bits_of(set);
    if (*wanted == 0 || (*wanted & zelk_bit(ZELK_SIGKILL))) return EINVAL;
    return 0;
}

int zelk_wait_info(const sigset_t *set, siginfo_t *info, const zelk_timespec *timeout) {
    ULONG wanted;
    int rc = zelk_wait_set(set, &wanted);
    zelk_deadline limit = {0, CLOCK_MONOTONIC};
    if (rc == 0 && timeout) {
        if (!zelk_nsec_valid(timeout->tv_nsec)) {
            rc = EINVAL;
        } else {
            // A relative timeout, measured on the monotonic clock; a negative
            // one only looks.
            int64_t length = timeout->tv_sec < 0 ? 0 : zelk_timespec_ns(timeout);
            int64_t now = zelk_clock_now(CLOCK_MONOTONIC);
            limit.clock = CLOCK_MONOTONIC;
            limit.ns = length > INT64_MAX - now ? INT64_MAX : now + length;
        }
    }
    int sig = 0;
    int code = SI_USER;
    if (rc == 0) rc = zelk_signal_wait(wanted, timeout ? &limit : nullptr, &sig, &code);
    if (rc != 0) {
        zelk_os_set_errno(rc);
        return -1;
    }
    if (info) {
        memset(info, 0, sizeof *info);
        info->si_signo = sig;
        info->si_code = code;
        if (code == SI_USER) info->si_pid = static_cast<pid_t>(zelk_os_GetCurrentProcessId());
    }
    return sig;
}

int zelk_change_mask(int how, const sigset_t *set, sigset_t *oldset) {
    if (set && how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK) return EINVAL;
    zelk_thread_t *self = zelk_record_of(pthread_self());
    if (!self) return EAGAIN;
    ULONG old = self->sig_blocked;
    if (!set) {
        if (oldset) *oldset = old;
        return 0;
    }
    ULONG named = zelk_bits_of(set) & ZELK_MASKABLE;
    ULONG next = how == SIG_BLOCK ? (old | named) : how == SIG_UNBLOCK ? (old & ~named) : named;
    // A console signal blocked must be held back from Windows' default.
    if ((next & ZELK_CONSOLE_SIGNALS) && zelk_console_handler_needed() != 0) return EAGAIN;

    zelk_signal_lock_take();
    zelk_signals_begin(self);
    zelk_count_mask(old, -1);
    zelk_count_mask(next, 1);
    self->sig_blocked = next;
    // Pending signals this call unblocks, the thread's own and the process's,
    // are delivered to this thread now where raise() can deliver them; the
    // others stay pending for a wait.
    ULONG deliver = (self->sig_pending | zelk_process_pending) & ~next & ZELK_RUNTIME_SIGNALS;
    self->sig_pending &= ~deliver;
    zelk_process_pending &= ~deliver;
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);

    if (oldset) *oldset = old;
    for (int sig = zelk_lowest_signal(deliver); sig != 0; sig = zelk_lowest_signal(deliver)) {
        deliver &= ~zelk_bit(sig);
        (void)zelk_os_raise(sig);
    }
    return 0;
}

int zelk_set_result(int rc) {
    if (rc == 0) return 0;
    zelk_os_set_errno(rc);
    return -1;
}

}  // namespace

// ------------------------------------------------ hooks of thread life

ULONG zelk_signal_mask_to_inherit() {
    if (!zelk_signals_used || !zelk_self_key) return 0;
    zelk_thread_t *creator = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
    return creator ? creator->sig_blocked : 0;
}

void zelk_signal_thread_starts(zelk_thread_t *record) {
    if (!zelk_signals_used) return;
    zelk_signal_lock_take();
    if (zelk_signals_used) zelk_count_thread(record);
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
}

void zelk_signal_thread_ends(zelk_thread_t *record) {
    if (!record->sig_counted && !record->sig_event) return;
    zelk_signal_lock_take();
    zelk_uncount_thread(record);
    record->sig_blocked = 0;
    record->sig_pending = 0;
    HANDLE event = record->sig_event;
    record->sig_event = nullptr;
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
    if (event) (void)zelk_os_CloseHandle(event);
}

void zelk_signal_release() {
    if (zelk_console_state == 2) {
        (void)zelk_os_SetConsoleCtrlHandler(zelk_console_handler, FALSE);
        (void)zelk_os_InterlockedExchange(&zelk_console_state, 0);
    }
    zelk_signals_used = 0;
    zelk_process_pending = 0;
    zelk_counted_threads = 0;
    for (int &count : zelk_blocking_threads) count = 0;
    zelk_waiters = nullptr;
    ++zelk_signal_generation;
    if (zelk_signal_lock_state == 2) {
        zelk_os_DeleteCriticalSection(&zelk_signal_lock);
        (void)zelk_os_InterlockedExchange(&zelk_signal_lock_state, 0);
    }
}

// --------------------------------------------------------------- exports

extern "C" {

int sigemptyset(sigset_t *set) {
    if (!set) return zelk_set_result(EINVAL);
    *set = 0;
    return 0;
}

int sigfillset(sigset_t *set) {
    if (!set) return zelk_set_result(EINVAL);
    *set = ZELK_ALL_SIGNALS;
    return 0;
}

int sigaddset(sigset_t *set, int sig) {
    if (!set || !zelk_signal_valid(sig)) return zelk_set_result(EINVAL);
    *set |= zelk_bit(sig);
    return 0;
}

int sigdelset(sigset_t *set, int sig) {
    if (!set || !zelk_signal_valid(sig)) return zelk_set_result(EINVAL);
    *set &= ~static_cast<sigset_t>(zelk_bit(sig));
    return 0;
}

int sigismember(const sigset_t *set, int sig) {
    if (!set || !zelk_signal_valid(sig)) return zelk_set_result(EINVAL);
    return (*set & zelk_bit(sig)) ? 1 : 0;
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset) {
    return zelk_change_mask(how, set, oldset);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *oldset) {
    return zelk_set_result(zelk_change_mask(how, set, oldset));
}

int sigpending(sigset_t *set) {
    if (!set) return zelk_set_result(EINVAL);
    zelk_thread_t *self = zelk_record_of(pthread_self());
    if (!self) return zelk_set_result(EAGAIN);
    zelk_signal_lock_take();
    *set = self->sig_pending | self->sig_given | zelk_process_pending;
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
    return 0;
}

int sigwait(const sigset_t *set, int *sig) {
    ULONG wanted;
    int rc = zelk_wait_set(set, &wanted);
    if (rc != 0) return rc;
    if (!sig) return EINVAL;
    int code;
    return zelk_signal_wait(wanted, nullptr, sig, &code);
}

int sigwaitinfo(const sigset_t *set, siginfo_t *info) { return zelk_wait_info(set, info, nullptr); }

int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout) {
    zelk_timespec wide;
    return zelk_wait_info(set, info, zelk_widen(timeout, &wide));
}

int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const struct _timespec64 *timeout) {
    zelk_timespec wide;
    return zelk_wait_info(set, info, zelk_widen(timeout, &wide));
}

// Signal 0 only tests the handle. Another signal is made pending for the
// thread, except that a thread sending itself a signal it does not block and
// that the run time knows has it delivered at once by raise().
int pthread_kill(pthread_t thread, int sig) {
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    if (!zelk_handle_matches(thread, true)) {
        zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
        return ESRCH;
    }
    if (sig == 0) {
        zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
        return 0;
    }
    if (!zelk_signal_valid(sig) || sig == ZELK_SIGKILL) {
        zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
        return EINVAL;
    }
    zelk_thread_t *target = zelk_record_of(thread);
    ULONG bit = zelk_bit(sig);
    zelk_thread_t *own = zelk_self_key ? static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot))
                                       : nullptr;
    if (target == own && !(own->sig_blocked & bit) && (bit & ZELK_RUNTIME_SIGNALS)) {
        zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
        if (zelk_os_raise(sig) == 0) return 0;
        // The run time refused it after all: it stays pending instead.
        zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    }
    zelk_signal_lock_take();
    // A thread that has ended takes no more signals; its handle stays valid
    // until it is joined.
    if (target->state != ZELK_STATE_LAST) {
        target->sig_pending |= bit;
        if (target->sig_awaited & bit) (void)zelk_os_SetEvent(target->sig_event);
    }
    zelk_os_LeaveCriticalSection(&zelk_signal_lock);
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    return 0;
}

#ifdef ZELK_TESTING
// A console event as the console's handler would take it, without the wait
// that follows a close: 1 when the library took it, 0 when it would pass it on.
int zelk_testing_console_event(unsigned long event) {
    int sig = 0;
    return zelk_console_signal(event, &sig) ? 1 : 0;
}
#endif

}  // extern "C"
