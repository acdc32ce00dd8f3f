/*
 * zelk: what POSIX puts in <signal.h> for threads, as far as Windows carries
 * it. The C run time's <signal.h> includes this header by name, before its
 * own definitions (SIGINT, NSIG, signal(), raise()).
 *
 * Signal numbers are the run time's: 1 to 22 (NSIG is 23). Two ways bring a
 * signal to a thread:
 *   - the console: Ctrl+C is SIGINT, Ctrl+Break SIGBREAK, and closing the
 *     console, logging off or shutting down is SIGTERM. They are directed at
 *     the process: a thread waiting for one in sigwait takes it; when none
 *     waits and every thread the library knows blocks it, it stays pending for
 *     the process; otherwise it goes on to the run time's handler (signal())
 *     or to Windows' default, which ends the process.
 *   - pthread_kill: the signal is pending for that one thread until the
 *     thread takes it with sigwait, sigwaitinfo or sigtimedwait. Only a thread
 *     signalling itself, with a signal it does not block and that the run time
 *     knows, has it delivered at once (through raise()); no handler is ever run
 *     on another thread.
 * SIGKILL (9) cannot be sent, waited for or blocked: pthread_kill and the
 * waits refuse it with EINVAL and the masks leave it out, as POSIX says.
 * Realtime signals are not carried: _POSIX_REALTIME_SIGNALS is not defined,
 * and there is no sigqueue or SIGRTMIN; siginfo_t is there for sigwaitinfo.
 */
#ifndef ZELK_PTHREAD_SIGNAL_H
#define ZELK_PTHREAD_SIGNAL_H

#include <sys/types.h>
/* struct timespec, and the routing of its 16-byte layout on x86. */
#include <time.h>

/* ZELK_API and ZELK_TIMESPEC_64 (<time.h> brings this in as well). */
#include "pthread_time.h"

/* A set of signals: bit n is signal n. <sys/types.h> names the type
 * _sigset_t, and sigset_t too when _POSIX is defined. */
#ifndef _POSIX
#ifndef ZELK_SIGSET_T_DEFINED
#define ZELK_SIGSET_T_DEFINED
typedef _sigset_t sigset_t;
#endif
#endif

/* How pthread_sigmask and sigprocmask change the mask (glibc's values). */
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

/* The run time has no user signals; these two numbers are free in its table.
 * They travel only by pthread_kill: signal() and raise() refuse them. */
#ifndef SIGUSR1
#define SIGUSR1 16
#endif
#ifndef SIGUSR2
#define SIGUSR2 17
#endif

#ifdef ZELK_TIMESPEC_64
#define sigtimedwait __sigtimedwait64
#endif

/* What sigwaitinfo and sigtimedwait say of the signal they took. si_code is
 * SI_USER for pthread_kill (si_pid is the process's own id) and SI_KERNEL for
 * the console (si_pid 0); the other fields are 0. */
union sigval {
    int sival_int;
    void *sival_ptr;
};

typedef struct {
    int si_signo;
    int si_code;
    int si_errno;
    pid_t si_pid;
    int si_uid;
    void *si_addr;
    int si_status;
    union sigval si_value;
} siginfo_t;

#define SI_USER 0
#define SI_KERNEL 0x80

#ifdef __cplusplus
extern "C" {
#endif

/* The set operations: 0, or -1 with errno EINVAL for a null set or a signal
 * outside 1..22. sigismember answers 1 or 0. */
ZELK_API int sigemptyset(sigset_t *set);
ZELK_API int sigfillset(sigset_t *set);
ZELK_API int sigaddset(sigset_t *set, int sig);
ZELK_API int sigdelset(sigset_t *set, int sig);
ZELK_API int sigismember(const sigset_t *set, int sig);

/* The calling thread's mask, which the threads it creates inherit. 0 or
 * EINVAL (pthread_sigmask); 0 or -1 with errno (sigprocmask, which changes the
 * calling thread's mask as pthread_sigmask does). */
ZELK_API int pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset);
ZELK_API int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
/* The signals pending for the calling thread or for the process. */
ZELK_API int sigpending(sigset_t *set);

/* Waits for a signal of the set: cancellation points. sigwait returns 0 with
 * the signal in *sig, or EINVAL; the other two return the signal, or -1 with
 * errno (EAGAIN when sigtimedwait's relative timeout ran out). */
ZELK_API int sigwait(const sigset_t *set, int *sig);
ZELK_API int sigwaitinfo(const sigset_t *set, siginfo_t *info);
ZELK_API int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PTHREAD_SIGNAL_H */
