/*
 * zelk benchmarks: every fast path of the library next to the Win32 primitive
 * a program would use instead, measured in one run of one program.
 *
 * The program links the product zelk.dll and calls it only through the public
 * header. Each case is a group of sides: side 0 is the zelk operation, the
 * others are its baselines. Every side runs the same work: the same loop, the
 * same result checks (every return value is tested and counted, so no call can
 * be dropped), the same sinks. A side's run does n operations and returns the
 * elapsed time; the harness calibrates n to a target run time, runs once to
 * warm up, then runs every side `reps` times, rotating the order of the sides
 * from one repetition to the next so that drift of the machine spreads over
 * all of them. It reports the median, minimum and maximum of ns per operation
 * and the ratio of the medians, zelk / baseline (lower is better).
 *
 * Multi-threaded cases run on Win32 threads started for each run, so both sides
 * pay the same start-up, which lies outside the timed window: workers meet at a
 * gate (an event, then a short spin) and the clock starts when the gate opens.
 * Contended cases report how many threads really ran together (started before
 * the first one finished) and how often the lock changed hands.
 *
 * A case whose zelk function returns ENOSYS (not written yet) prints n/a; any
 * other failure of either side, a wrong result included, prints failed or error
 * and makes the program exit with 1. Every wait is bounded: a watchdog thread ends the process with a
 * message when a case outlives its time bound, and each run's joins are timed.
 *
 * Output: a human table on stderr, machine-readable CSV on stdout (or --csv).
 */
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timeb.h>

#include <pthread.h>

#if _WIN32_WINNT < 0x0600
#error "the baselines need SRWLOCK, CONDITION_VARIABLE and InitOnceExecuteOnce (_WIN32_WINNT >= 0x0600)"
#endif

// ------------------------------------------------------------------ clock

static double g_ns_per_tick;

static inline LONGLONG ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// g_ns_per_tick is still 0 until main has read the counter frequency, so no time may be converted
// before that. A counter running at 10 MHz gives 100 ns per tick.
static inline double ticks_to_ns(LONGLONG t) { return (double)t * g_ns_per_tick; }

// Results of every measured operation end up here, so none can be discarded.
static volatile LONG g_sink;

static inline void cpu_pause(int rounds) {
    for (int i = 0; i < rounds; i++) __builtin_ia32_pause();
}

// ---------------------------------------------------------------- options

static int g_reps = 11;
static double g_target_ms = 20.0;        // one run of a single-threaded case
static double g_target_mt_ms = 100.0;    // one run of a multi-threaded case
static double g_target_slow_ms = 200.0;  // one run of thread creation (about 2 ms an operation)
static const char *g_filter = nullptr;
static FILE *g_csv = nullptr;
static int g_failures = 0;               // rows whose zelk side or baseline went wrong

// ---------------------------------------------------------------- watchdog

static volatile LONG g_case_deadline_ms;  // GetTickCount value; 0 = no case running
static const char *volatile g_case_name = "";
// Unlike the case deadline, this one has no "off" value: the watchdog compares it on every round,
// so main sets it before it starts that thread.
static DWORD g_run_deadline_ms;

// Polls four times a second and compares both deadlines with the tick count. The poll reads plain
// volatile values, so starting or ending a case needs no call into this thread, at the price of
// noticing a late case up to about 250 ms after its bound.
static unsigned __stdcall watchdog_main(void *) {
    for (;;) {
        Sleep(250);
        DWORD now = GetTickCount();
        LONG deadline = g_case_deadline_ms;
        // The difference is taken unsigned and read as signed, which keeps the test right when the
        // 32-bit tick count wraps. With a deadline of 0xFFFFFFF0 and now at 0x10, the difference
        // is 0x20, so the case counts as 32 ms late.
        bool case_late = deadline != 0 && (LONG)(now - (DWORD)deadline) > 0;
        bool run_late = (LONG)(now - g_run_deadline_ms) > 0;
        if (case_late || run_late) {
            fprintf(stderr, "bench: %s exceeded its time bound (case %s); stopping\n",
                    case_late ? "a case" : "the whole run", g_case_name);
            fflush(stderr);
            // TerminateProcess does not flush stdio buffers, so rows still buffered would be lost
            // without this.
            if (g_csv) fflush(g_csv);
            // No DLL detach: a stuck thread may hold any lock.
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    return 0;
}

// Arms the watchdog for one stretch of work. A later call simply replaces the deadline, so
// stretches follow one another and do not nest. With bound_s = 90 the deadline is 90000 ms after
// the current tick count.
static void case_begin(const char *name, int bound_s) {
    g_case_name = name;
    g_case_deadline_ms = (LONG)(GetTickCount() + (DWORD)bound_s * 1000u);
}

static void case_end() { g_case_deadline_ms = 0; }

// ------------------------------------------------------------- the harness

constexpr int MAX_REPS = 31;
constexpr int MAX_SIDES = 4;

// What one call of a run_fn reports. Callers look at error first: when it is not 0, ns and ops are
// ignored, so a run that broke off early may still pass its full n as ops.
struct run_result {
    double ns;            // elapsed time of the timed window
    double ops;           // operations done in it
    int error;            // first failing return value, 0 when all succeeded
    int threads_ran;      // threads that ran together (1 for single-threaded cases)
    double handoffs;      // fraction of operations that found another owner, -1 if not counted
};

// The contract of every side: do n operations on ctx, time only the operations and return a
// run_result. It is called many times on the same ctx, with growing n during calibration, so a run
// must leave ctx ready for the next one or reset it at its start.
typedef run_result (*run_fn)(void *ctx, long n);

// One contender of a case. mk fills the description, and measure fills the results: per_op gets
// one entry per successful repetition, and side_stats reduces those entries to median, lo and hi.
struct side {
    const char *label;
    run_fn run;
    void *ctx;
    const char *goal;     // baselines only: "<=1.3", "<1" or nullptr for "report"
    const char *note;     // shown with the row
    // Results.
    long n;
    int reps;
    int error;
    int threads_ran;
    double handoffs;
    double per_op[MAX_REPS];
    double median, lo, hi;
};

// Compares instead of subtracting, because the result is an int: a difference of 0.3 ns would be
// cut to 0 and the two values would look equal to qsort.
static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Sorts a copy, so per_op keeps the order in which the repetitions ran. It needs at least one
// entry, which holds because measure calls it only for sides without an error. Eleven values give
// the sixth as the median; the four values 1, 2, 3 and 10 give 2.5.
static void side_stats(side *s) {
    double sorted[MAX_REPS];
    memcpy(sorted, s->per_op, sizeof(double) * s->reps);
    qsort(sorted, s->reps, sizeof(double), cmp_double);
    s->lo = sorted[0];
    s->hi = sorted[s->reps - 1];
    s->median = (s->reps & 1) ? sorted[s->reps / 2]
                              : 0.5 * (sorted[s->reps / 2 - 1] + sorted[s->reps / 2]);
}

// Finds n so that one run takes about target_ms and the work, not a fixed cost
// of the run (starting the clock, a gate, threads that start late), dominates:
// a run of 2n must take at least 1.6 times a run of n. The fixed cost is then
// estimated from the two runs and kept under a quarter of the final run.
static void calibrate(side *s, double target_ms, long max_n) {
    // prev_n = 0 means that there is no earlier run to compare with, so the first pass can never
    // be accepted by the doubling test below.
    long n = 1, prev_n = 0;
    double prev_ms = -1;
    for (int step = 0;; step++) {
        run_result r = s->run(s->ctx, n);
        if (r.error) {
            s->error = r.error;
            return;
        }
        double ms = r.ns / 1e6;
        // Only a pair of runs at n and 2n is accepted. With a target of 20 ms, 6 ms for 1000
        // operations and 11 ms for 2000 pass (11 >= 10 and 11 >= 9.6). That gives 0.005 ms per
        // operation and a fixed cost of 1 ms, so n becomes (20 - 1) / 0.005 = 3800.
        if (prev_n && n == 2 * prev_n && ms >= target_ms / 2 && ms >= 1.6 * prev_ms) {
            double per_op = (ms - prev_ms) / (double)prev_n;
            double fixed = prev_ms - per_op * (double)prev_n;
            if (fixed < 0) fixed = 0;
            double want = (target_ms - fixed) / per_op;
            // Lengthens the run beyond the target when the fixed cost is large. With 24 ms for
            // 1000 operations and 40 ms for 2000, an operation takes 0.016 ms and the fixed cost
            // is 8 ms. The target alone would give 750 operations; this raises it to 1500, which
            // is 24 ms of work next to 8 ms of fixed cost.
            if (want < 3 * fixed / per_op) want = 3 * fixed / per_op;
            if (want > (double)max_n) want = (double)max_n;
            s->n = want < 1 ? 1 : (long)want;
            return;
        }
        // The way out when no pair ever satisfies the doubling test: the size cap is reached, a
        // run takes eight times the target, or more than 40 steps were tried. The n just run is
        // then used as it is.
        if (n >= max_n || ms >= 8 * target_ms || step > 40) {
            s->n = n;
            return;
        }
        prev_ms = ms;
        prev_n = n;
        long next = n * 2;
        // Far below the target, doubling would take many steps, so this jumps towards half the
        // target, by a factor of at most 64. With a target of 20 ms, a run of 1 ms leads to 10
        // times n. After such a jump at least one plain doubling must follow, because only a pair
        // at n and 2n is accepted.
        if (ms < target_ms / 4) {
            double factor = ms > 0 ? target_ms / 2 / ms : 64;
            if (factor > 64) factor = 64;
            if (factor > 2) next = (long)((double)n * factor);
        }
        n = next > max_n ? max_n : next;
    }
}

// Positive values are errno codes and negative ones are the benchmark's own verdicts, so the two
// cannot collide. An unknown code yields nullptr, and describe_error then prints the number.
static const char *error_name(int e) {
    switch (e) {
    case ENOSYS: return "ENOSYS";
    case EINVAL: return "EINVAL";
    case EBUSY: return "EBUSY";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EPERM: return "EPERM";
    case EDEADLK: return "EDEADLK";
    case ESRCH: return "ESRCH";
    case ETIMEDOUT: return "ETIMEDOUT";
    case -1: return "wrong result";
    case -2: return "destructors did not run";
    case -3: return "a worker never passed the gate";
    case -4: return "a worker thread could not be started";
    case -5: return "lost update or torn read";
    default: return nullptr;
    }
}

static void describe_error(char *buf, size_t size, const char *who, int e) {
    const char *name = error_name(e);
    if (name)
        snprintf(buf, size, "%s failed: %s", who, name);
    else
        snprintf(buf, size, "%s failed: %d", who, e);
}

// "<=" has to be tested before "<": otherwise "<=1.3" would reach atof as "=1.3" and be read as 0.
// A ratio of exactly 1.3 meets "<=1.3", while a ratio of exactly 1 does not meet "<1".
static bool goal_met(const char *goal, double ratio) {
    if (!goal) return true;
    if (goal[0] == '<' && goal[1] == '=') return ratio <= atof(goal + 2);
    if (goal[0] == '<') return ratio < atof(goal + 1);
    return true;
}

// Turns one pair of sides into a table line and a CSV row. The zelk error is judged before the
// baseline error, so ENOSYS gives n/a even if the baseline failed as well. Only "failed" and
// "error" raise g_failures; n/a and a missed goal leave the exit code alone.
static void emit_row(const char *id, const char *param, const side *z, const side *b, int reps) {
    char note[256] = "";
    const char *status;
    double ratio = 0;
    bool have = !z->error && !b->error;
    if (z->error == ENOSYS) {
        describe_error(note, sizeof note, "zelk", z->error);
        status = "n/a";
    } else if (z->error) {
        describe_error(note, sizeof note, "zelk", z->error);
        status = "failed";
        g_failures++;
    } else if (b->error) {
        describe_error(note, sizeof note, "baseline", b->error);
        status = "error";
        g_failures++;
    } else {
        ratio = z->median / b->median;
        status = !b->goal ? "report" : goal_met(b->goal, ratio) ? "met" : "missed";
    }
    char extra[160] = "";
    if (have && z->handoffs >= 0)
        snprintf(extra, sizeof extra, "handoffs zelk %.0f%% base %.0f%%; ", z->handoffs * 100,
                 b->handoffs * 100);
    if (have && b->note) strncat(extra, b->note, sizeof extra - strlen(extra) - 1);
    // On a failed pair note already holds the error text and must stay, so it is replaced only
    // when both sides have results.
    if (have) snprintf(note, sizeof note, "%s", extra);
    size_t len = strlen(note);
    while (len && (note[len - 1] == ' ' || note[len - 1] == ';')) note[--len] = 0;
    // The CSV fields are written without quotes, so a comma inside the note would shift the
    // columns. Ids, params and labels are not converted here and must therefore be written without
    // commas.
    for (char *c = note; *c; c++)
        if (*c == ',') *c = ';';

    // Reports the weaker side: if eight threads overlapped on one side and only six on the other,
    // the row says 6.
    int threads = have ? (z->threads_ran < b->threads_ran ? z->threads_ran : b->threads_ran) : 0;
    if (have) {
        fprintf(stderr, "%-22s %-5s %10.1f ns [%8.1f..%8.1f] | %-44s %10.1f ns [%8.1f..%8.1f] | %7.3f  %s%s%s\n",
                id, param, z->median, z->lo, z->hi, b->label, b->median, b->lo, b->hi, ratio,
                b->goal ? b->goal : "", b->goal ? " " : "", status);
        fprintf(g_csv, "result,%s,%s,%s,%s,%d,%d,%ld,%ld,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.4f,%s,%s,%s\n",
                id, param, z->label, b->label, threads, reps, z->n, b->n, z->median, z->lo, z->hi,
                b->median, b->lo, b->hi, ratio, b->goal ? b->goal : "report", status, note);
    } else {
        fprintf(stderr, "%-22s %-5s %-30s | %-44s | %s (%s)\n", id, param, z->label, b->label,
                status, note);
        // Keeps the column layout of a good row: the counts become 0 and the times and the ratio
        // stay empty, so goal, status and note remain in their places.
        fprintf(g_csv, "result,%s,%s,%s,%s,0,0,0,0,,,,,,,,%s,%s,%s\n", id, param, z->label,
                b->label, b->goal ? b->goal : "report", status, note);
    }
    fflush(g_csv);
}

// A plain substring test, so the filter "mutex" picks mutex.normal and mutex.recursive as well as
// mutex.contended. Without a filter every case is selected.
static bool selected(const char *id) { return !g_filter || strstr(id, g_filter); }

// Measures sides[0] (zelk) and its baselines sides[1..count-1] and emits one row
// per baseline; target_ms is the length of one run.
static void measure(const char *id, const char *param, side *sides, int count, double target,
                    long max_n) {
    char name[96];
    snprintf(name, sizeof name, "%s %s", id, param);
    // One bound of 90 seconds covers the calibration, the warm-up and all repetitions of all sides
    // of this case.
    case_begin(name, 90);
    for (int i = 0; i < count; i++) {
        side *s = &sides[i];
        s->error = 0;
        s->reps = 0;
        s->threads_ran = 1;
        s->handoffs = -1;
        // Every side is calibrated on its own, so a fast and a slow side get different n but runs
        // of similar length. A side that fails here keeps its error and is skipped below, while
        // the others are still measured.
        calibrate(s, target, max_n);
        if (!s->error) {
            run_result r = s->run(s->ctx, s->n);  // warm-up at the final size
            if (r.error) s->error = r.error;
        }
    }
    for (int rep = 0; rep < g_reps; rep++) {
        for (int j = 0; j < count; j++) {
            // With three sides the order is 0 1 2, then 1 2 0, then 2 0 1, so over the repetitions
            // each side takes each place in turn.
            side *s = &sides[(j + rep) % count];
            if (s->error) continue;
            run_result r = s->run(s->ctx, s->n);
            if (r.error) {
                s->error = r.error;
                continue;
            }
            // Divides by the operations the run reports, not by n: in team cases the two can
            // differ, for example n = 1000 rounds on each of 4 threads are 4000 operations.
            s->per_op[s->reps++] = r.ns / r.ops;
            // Keeps the smallest overlap seen. The first repetition has to overwrite the initial
            // 1, or a team case would report 1 for ever.
            if (rep == 0 || r.threads_ran < s->threads_ran) s->threads_ran = r.threads_ran;
            // Builds the mean in steps by adding each run's share divided by the number of
            // repetitions: five runs at 0.4 add 0.08 each. The first counted run replaces the -1
            // marker instead of adding to it.
            if (r.handoffs >= 0) s->handoffs = s->handoffs < 0 ? r.handoffs / g_reps
                                                               : s->handoffs + r.handoffs / g_reps;
        }
    }
    for (int i = 0; i < count; i++)
        if (!sides[i].error) side_stats(&sides[i]);
    // Each baseline is compared with the same side 0, so a zelk failure shows in every row of the
    // case, while a failing baseline spoils only its own row.
    for (int i = 1; i < count; i++) emit_row(id, param, &sides[0], &sides[i], g_reps);
    case_end();
}

// Packs the result of a run that did not use a team: one thread and no count of handoffs. Set-up
// failures use it with equal times and an operation count of 1.
static run_result done(LONGLONG t0, LONGLONG t1, double ops, int error) {
    run_result r;
    r.ns = ticks_to_ns(t1 - t0);
    r.ops = ops;
    r.error = error;
    r.threads_ran = 1;
    r.handoffs = -1;
    return r;
}

// ==================================================== single-threaded cases

// ---- mutexes: lock+unlock, uncontended

static run_result z_mutex(void *ctx, long n) {
    pthread_mutex_t *m = (pthread_mutex_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The two return codes are ORed so that a single branch checks both calls. The reported
        // code is exact when only one of them fails.
        int rc = pthread_mutex_lock(m);
        rc |= pthread_mutex_unlock(m);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result z_mutex_trylock(void *ctx, long n) {
    pthread_mutex_t *m = (pthread_mutex_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_mutex_trylock(m);
        rc |= pthread_mutex_unlock(m);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// Stands for the bare cost of a lock word: one exchange to take it and one to give it back, with
// no waiting and no owner. The word must be 0 on entry and is 0 again after each round, so the old
// values have to be 0 and then 1; anything else is an error.
static run_result w_xchg_pair(void *ctx, long n) {
    LONG volatile *word = (LONG volatile *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        LONG taken = InterlockedExchange(word, 1);
        LONG held = InterlockedExchange(word, 0);
        if (taken != 0 || held != 1) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// The same pair as w_xchg_pair, but each step changes the word only if it holds the expected
// value. The returned old value tells whether the swap took place: 0 for taking, 1 for releasing.
static run_result w_cmpxchg_pair(void *ctx, long n) {
    LONG volatile *word = (LONG volatile *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        LONG taken = InterlockedCompareExchange(word, 1, 0);
        LONG held = InterlockedCompareExchange(word, 0, 1);
        if (taken != 0 || held != 1) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_critical_section(void *ctx, long n) {
    CRITICAL_SECTION *cs = (CRITICAL_SECTION *)ctx;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        EnterCriticalSection(cs);
        LeaveCriticalSection(cs);
    }
    LONGLONG t1 = ticks();
    // A critical section reports nothing; its owner field proves it was let go.
    return done(t0, t1, (double)n, cs->OwningThread ? -1 : 0);
}

// TryEnterCriticalSection reports whether it got the section, so each round can be checked here.
// Nobody else uses the section, so a refusal can only mean a wrong result.
static run_result w_try_critical_section(void *ctx, long n) {
    CRITICAL_SECTION *cs = (CRITICAL_SECTION *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        if (!TryEnterCriticalSection(cs)) {
            error = -1;
            break;
        }
        LeaveCriticalSection(cs);
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_srwlock(void *ctx, long n) {
    SRWLOCK *lock = (SRWLOCK *)ctx;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        AcquireSRWLockExclusive(lock);
        ReleaseSRWLockExclusive(lock);
    }
    LONGLONG t1 = ticks();
    // An SRW lock has no result to test either. Its word is null when nobody holds it, so a value
    // left behind after the last release counts as an error.
    return done(t0, t1, (double)n, lock->Ptr ? -1 : 0);
}

// ---- spin lock

static run_result z_spin(void *ctx, long n) {
    pthread_spinlock_t *lock = (pthread_spinlock_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_spin_lock(lock);
        rc |= pthread_spin_unlock(lock);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// ---- once after completion

static void once_routine(void) { g_sink = g_sink + 1; }

// Returning TRUE marks the one-time initialisation as complete. FALSE would make the call fail and
// leave the routine to be run again by the next caller.
static BOOL CALLBACK init_once_routine(PINIT_ONCE, PVOID, PVOID *) {
    g_sink = g_sink + 1;
    return TRUE;
}

// Measures only the path after completion, so the control must have been run before the first
// call; case_once does that. If the routine ran inside the loop, g_sink would move and the run
// would be reported as a wrong result.
static run_result z_once(void *ctx, long n) {
    pthread_once_t *once = (pthread_once_t *)ctx;
    int error = 0;
    LONG before = g_sink;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_once(once, once_routine);
        if (rc) {
            error = rc;
            break;
        }
    }
    LONGLONG t1 = ticks();
    if (!error && g_sink != before) error = -1;  // the routine ran again
    return done(t0, t1, (double)n, error);
}

static run_result w_init_once(void *ctx, long n) {
    INIT_ONCE *once = (INIT_ONCE *)ctx;
    int error = 0;
    LONG before = g_sink;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        if (!InitOnceExecuteOnce(once, init_once_routine, nullptr, nullptr)) {
            error = -1;
            break;
        }
    }
    LONGLONG t1 = ticks();
    if (!error && g_sink != before) error = -1;
    return done(t0, t1, (double)n, error);
}

// ---- thread-specific value

struct key_ctx {
    pthread_key_t key;
    DWORD slot;
    void *value;
};

static run_result z_getspecific(void *ctx, long n) {
    key_ctx *k = (key_ctx *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // pthread_getspecific returns no error code, so the comparison with the stored pointer is
        // the only check there is. A mismatch is reported as ENOSYS, as in the probe in
        // case_getspecific.
        if (pthread_getspecific(k->key) != k->value) {
            error = ENOSYS;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// What a careful caller of TlsGetValue writes: the read must not disturb either
// last-error value of the thread.
static run_result w_tls_get(void *ctx, long n) {
    key_ctx *k = (key_ctx *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // Both values have to be read before TlsGetValue, because that function sets the last
        // error to 0 even when it succeeds. The thread's plain last error is put back at the end,
        // so that restoring the socket error cannot disturb it.
        DWORD last_error = GetLastError();
        int socket_error = WSAGetLastError();
        void *value = TlsGetValue(k->slot);
        WSASetLastError(socket_error);
        SetLastError(last_error);
        if (value != k->value) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// ---- semaphore post + trywait, nobody waiting

static run_result z_sem(void *ctx, long n) {
    sem_t *sem = (sem_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The post has to come first: the count goes from 0 to 1 and back to 0. A trywait on the
        // empty semaphore would fail at once.
        int rc = sem_post(sem);
        if (rc == 0) rc = sem_trywait(sem);
        if (rc) {
            // The semaphore functions report failure as -1 with the code in errno, so the real
            // code is fetched here. Otherwise -1 would be shown as "wrong result".
            error = rc == -1 ? errno : rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_semaphore(void *ctx, long n) {
    HANDLE sem = *(HANDLE *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The zero timeout makes the wait a pure test, like sem_trywait. The count was raised just
        // before, so anything but WAIT_OBJECT_0 is wrong.
        if (!ReleaseSemaphore(sem, 1, nullptr) || WaitForSingleObject(sem, 0) != WAIT_OBJECT_0) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// ---- thread create + join

static volatile LONG g_thread_result;

static void *z_thread_body(void *arg) {
    g_thread_result = (LONG)(size_t)arg;
    return arg;
}

static unsigned __stdcall w_thread_body(void *arg) {
    g_thread_result = (LONG)(size_t)arg;
    return (unsigned)(size_t)arg;
}

// Each thread gets i + 1 as its argument and must hand it back through the join. Starting at 1
// keeps the expected value different from the nullptr that value starts with, so a join that
// stores nothing is noticed even in the first round.
static run_result z_create_join(void *, long n) {
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        pthread_t thread;
        void *value = nullptr;
        int rc = pthread_create(&thread, nullptr, z_thread_body, (void *)(size_t)(i + 1));
        if (rc == 0) rc = pthread_join(thread, &value);
        if (rc == 0 && value != (void *)(size_t)(i + 1)) rc = -1;
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// The thread's result is checked through g_thread_result, which is read only after the wait has
// shown that the thread ended. Closing the handle belongs to the timed work, because pthread_join
// also releases the thread.
static run_result w_create_join(void *, long n) {
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        HANDLE thread = (HANDLE)_beginthreadex(nullptr, 0, w_thread_body, (void *)(size_t)(i + 1),
                                               0, nullptr);
        if (!thread || WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
            error = -1;
            break;
        }
        CloseHandle(thread);
        if (g_thread_result != (LONG)(i + 1)) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// ---- thread end with keys holding values that have destructors

constexpr int MAX_KEYS = 100;

// Only the first count entries of each array are used by a run, so one set of keys and slots
// serves several case sizes. count must not exceed the number of entries that were really created.
struct keys_ctx {
    int count;
    pthread_key_t keys[MAX_KEYS];
    DWORD slots[MAX_KEYS];
};

static volatile LONG g_destructed;

// Adds the value itself instead of 1. The threads store the value 1, so the sum equals the number
// of clean-ups that ran. The addition is interlocked because it runs on threads other than the one
// that reads the total.
static void key_destructor(void *value) { InterlockedExchangeAdd(&g_destructed, (LONG)(size_t)value); }

// The stored value must not be null, since destructors run only for keys with a non-null value. If
// a key cannot be set, the thread returns nullptr instead of arg, and z_keys_thread sees that in
// the joined value.
static void *z_keys_body(void *arg) {
    keys_ctx *k = (keys_ctx *)arg;
    for (int i = 0; i < k->count; i++)
        if (pthread_setspecific(k->keys[i], (void *)1)) return nullptr;
    return arg;
}

// The Win32 equivalent: the thread sets its slots and, before it returns, runs
// each value's clean-up itself.
static unsigned __stdcall w_keys_body(void *arg) {
    keys_ctx *k = (keys_ctx *)arg;
    for (int i = 0; i < k->count; i++)
        if (!TlsSetValue(k->slots[i], (void *)1)) return 0;
    for (int i = 0; i < k->count; i++) {
        void *value = TlsGetValue(k->slots[i]);
        if (value) {
            TlsSetValue(k->slots[i], nullptr);
            key_destructor(value);
        }
    }
    return 1;
}

static run_result z_keys_thread(void *ctx, long n) {
    keys_ctx *k = (keys_ctx *)ctx;
    int error = 0;
    g_destructed = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        pthread_t thread;
        void *value = nullptr;
        int rc = pthread_create(&thread, nullptr, z_keys_body, k);
        if (rc == 0) rc = pthread_join(thread, &value);
        if (rc == 0 && value != k) rc = -1;
        if (rc) {
            error = rc;
            break;
        }
    }
    LONGLONG t1 = ticks();
    // The total is read after the last join, so the destructors must be finished by the time a
    // join returns. 50 threads with 10 keys each have to give exactly 500.
    if (!error && g_destructed != (LONG)(n * k->count)) error = -2;  // destructors did not run
    return done(t0, t1, (double)n, error);
}

static run_result w_keys_thread(void *ctx, long n) {
    keys_ctx *k = (keys_ctx *)ctx;
    int error = 0;
    g_destructed = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        HANDLE thread = (HANDLE)_beginthreadex(nullptr, 0, w_keys_body, k, 0, nullptr);
        if (!thread || WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
            error = -1;
            break;
        }
        CloseHandle(thread);
    }
    LONGLONG t1 = ticks();
    if (!error && g_destructed != (LONG)(n * k->count)) error = -2;
    return done(t0, t1, (double)n, error);
}

// ===================================================== multi-threaded cases

constexpr int MAX_TEAM = 72;

struct team;
typedef void (*work_fn)(team *t, int index);

// One run's workers. Each worker waits at the gate, records when it started
// and ended its share; a leader may record its own window instead.
struct team {
    int count;
    work_fn warm;       // runs before the gate (first use of the primitive by this thread)
    work_fn work;
    void *ctx;
    long n;
    HANDLE threads[MAX_TEAM];
    HANDLE gate;
    volatile LONG ready;
    volatile LONG arrived;
    volatile LONG go;
    volatile LONG failed;
    LONGLONG started[MAX_TEAM];
    LONGLONG ended[MAX_TEAM];
    LONGLONG lead_start, lead_end;   // set by a leader that times itself
    double ops;
    int error;
};

struct team_slot {
    team *t;
    int index;
};

// Has to outlive the call that starts the threads, because each worker keeps a pointer to its
// slot. One set is enough since only one team runs at a time.
static team_slot g_slots[MAX_TEAM];

// Only the first caller gets past the exchange, so the first failure is kept and later ones, often
// just its consequences, are dropped. t->error is written after the flag, so it is to be read only
// when the workers have been joined.
static void team_fail(team *t, int error) {
    if (InterlockedCompareExchange(&t->failed, 1, 0) == 0) t->error = error;
}

// Passes a gate with two stages. The event lets threads sleep while others are still being
// created, but it wakes them one after another; the spin on go then releases those that are
// already awake almost at the same moment.
static unsigned __stdcall team_entry(void *arg) {
    team_slot *slot = (team_slot *)arg;
    team *t = slot->t;
    if (t->warm) t->warm(t, slot->index);
    InterlockedIncrement(&t->ready);
    if (WaitForSingleObject(t->gate, 30000) != WAIT_OBJECT_0) {
        team_fail(t, -3);
        return 0;
    }
    InterlockedIncrement(&t->arrived);
    DWORD since = GetTickCount();
    for (unsigned spins = 0; !t->go; spins++) {
        __builtin_ia32_pause();
        // The clock and the failure flag are looked at once in 1024 rounds, which keeps the spin
        // tight. Giving up the time slice at the same point lets the other workers, or the thread
        // that has to set go, run when there are more threads than cores.
        if ((spins & 1023) == 1023) {
            if (t->failed || GetTickCount() - since > 30000) {
                team_fail(t, -3);
                return 0;
            }
            SwitchToThread();
        }
    }
    t->started[slot->index] = ticks();
    t->work(t, slot->index);
    t->ended[slot->index] = ticks();
    return 0;
}

// Runs count workers on work(t, i); fills the timing into r.
static run_result team_run(team *t, int count, work_fn work, void *ctx, long n, double ops,
                           work_fn warm = nullptr) {
    run_result r = {0, ops, 0, 0, -1};
    t->count = count;
    t->warm = warm;
    t->work = work;
    t->ctx = ctx;
    t->n = n;
    t->ready = t->arrived = t->go = t->failed = 0;
    t->lead_start = t->lead_end = 0;
    t->ops = ops;
    t->error = 0;
    // A manual-reset event, so a single SetEvent lets every worker through and also one that
    // reaches the gate later.
    t->gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int started = 0;
    for (; started < count; started++) {
        g_slots[started].t = t;
        g_slots[started].index = started;
        t->started[started] = t->ended[started] = 0;
        // Reserves only 64 KB of address space per worker, since a team can have dozens of threads
        // and their work needs little stack.
        t->threads[started] = (HANDLE)_beginthreadex(nullptr, 65536, team_entry, &g_slots[started],
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!t->threads[started]) break;
    }
    // A team that is not complete is marked as failed, but the workers that did start are still
    // released and joined below.
    if (started < count) team_fail(t, -4);
    DWORD since = GetTickCount();
    while (t->ready < started && GetTickCount() - since < 30000) Sleep(1);
    // Opened even if some worker was not ready within 30 seconds, so that nobody is left behind at
    // the event.
    SetEvent(t->gate);
    while (t->arrived < started && !t->failed && GetTickCount() - since < 30000) SwitchToThread();
    // The clock is read before go is set, so no worker's start can lie before t0. The time the
    // workers take to notice go is therefore part of the window.
    LONGLONG t0 = ticks();
    t->go = 1;
    for (int i = 0; i < started; i++) {
        // All joins share one budget of 60 seconds, counted from the opening of the gate, so 65
        // slow workers cannot add up to 65 timeouts. Once the budget is overdrawn the unsigned
        // result is read as negative: 60000 - 60500 becomes -500 and ends the wait.
        DWORD left = 60000 - (GetTickCount() - since);
        if ((LONG)left <= 0 || WaitForSingleObject(t->threads[i], left) != WAIT_OBJECT_0) {
            fprintf(stderr, "bench: a worker did not finish in time\n");
            fflush(stderr);
            fflush(g_csv);
            // The run cannot go on without this worker: it still uses g_team, g_slots and the
            // case's context, which the next run would reset under it.
            TerminateProcess(GetCurrentProcess(), 3);
        }
        CloseHandle(t->threads[i]);
    }
    CloseHandle(t->gate);
    LONGLONG first_end = 0, last_end = t0;
    for (int i = 0; i < started; i++) {
        if (t->ended[i] > last_end) last_end = t->ended[i];
        // Zero means that no end has been recorded yet, so the first worker always sets it.
        if (!first_end || t->ended[i] < first_end) first_end = t->ended[i];
    }
    // Counts the workers that began before the first one ended. With the first end at tick 100 and
    // starts at 10, 12, 15 and 130, three ran together; the fourth had the primitive with less
    // competition.
    int together = 0;
    for (int i = 0; i < started; i++)
        if (t->started[i] && t->started[i] < first_end) together++;
    r.threads_ran = together;
    // A non-zero lead_end says that the leader measured its own window, which leaves out warm-up
    // rounds and the shutdown. That is why both lead times are cleared before each run.
    if (t->lead_end)
        r.ns = ticks_to_ns(t->lead_end - t->lead_start);
    else
        r.ns = ticks_to_ns(last_end - t0);
    r.ops = t->ops;
    r.error = t->error;
    return r;
}

static team g_team;

// ---- lock policies: the same loop runs over each

struct zelk_lock {
    pthread_mutex_t m;
    int init() { return pthread_mutex_init(&m, nullptr); }
    void fini() { pthread_mutex_destroy(&m); }
    int lock() { return pthread_mutex_lock(&m); }
    int unlock() { return pthread_mutex_unlock(&m); }
};

struct cs_lock {
    CRITICAL_SECTION cs;
    int init() {
        InitializeCriticalSection(&cs);
        return 0;
    }
    void fini() { DeleteCriticalSection(&cs); }
    int lock() {
        EnterCriticalSection(&cs);
        return 0;
    }
    int unlock() {
        LeaveCriticalSection(&cs);
        return 0;
    }
};

struct srw_lock {
    SRWLOCK l;
    int init() {
        InitializeSRWLock(&l);
        return 0;
    }
    void fini() {}
    int lock() {
        AcquireSRWLockExclusive(&l);
        return 0;
    }
    int unlock() {
        ReleaseSRWLockExclusive(&l);
        return 0;
    }
};

// ---- contended mutex: every thread adds to one counter under the lock

template <class L>
struct counter_ctx {
    L lock;
    int threads;
    volatile LONG counter;
    volatile LONG owner;
    volatile LONG handoffs;
};

template <class L>
static void counter_work(team *t, int index) {
    counter_ctx<L> *c = (counter_ctx<L> *)t->ctx;
    // Counted locally and added once at the end, so counting puts no extra shared write into the
    // loop.
    LONG handoffs = 0;
    for (long i = 0; i < t->n; i++) {
        if (c->lock.lock()) {
            team_fail(t, ENOSYS);
            return;
        }
        // Compares the last owner with this thread. A thread that gets the lock several times in a
        // row counts one handoff, so a low share means that the lock tends to stay with its owner.
        if (c->owner != index) {
            c->owner = index;
            handoffs++;
        }
        c->counter = c->counter + 1;
        c->lock.unlock();
    }
    InterlockedExchangeAdd(&c->handoffs, handoffs);
}

// Takes and releases the lock once per thread before the gate, so the cost of a thread's first use
// stays out of the timed window.
template <class L>
static void counter_warm(team *t, int) {
    counter_ctx<L> *c = (counter_ctx<L> *)t->ctx;
    if (c->lock.lock() == 0) c->lock.unlock();
}

template <class L>
static run_result run_counter(void *ctx, long n) {
    counter_ctx<L> *c = (counter_ctx<L> *)ctx;
    c->counter = 0;
    c->owner = -1;
    c->handoffs = 0;
    // Tries the lock on the calling thread first. If it does not work, the real error code is
    // returned and no team is started.
    int rc = c->lock.lock();
    if (rc == 0) rc = c->lock.unlock();
    if (rc) return done(0, 0, 1, rc);
    run_result r = team_run(&g_team, c->threads, counter_work<L>, c, n, (double)n * c->threads,
                            counter_warm<L>);
    // Four threads with n = 1000 must leave exactly 4000. A smaller number means that two threads
    // read the same old value, so one addition was lost.
    if (!r.error && c->counter != (LONG)(n * c->threads)) r.error = -5;  // lost updates
    r.handoffs = (double)c->handoffs / ((double)n * c->threads);
    return r;
}

// ---- condition variable policies

struct zelk_cv {
    pthread_mutex_t m;
    pthread_cond_t c[2];
    int init() {
        int rc = pthread_mutex_init(&m, nullptr);
        if (rc == 0) rc = pthread_cond_init(&c[0], nullptr);
        if (rc == 0) rc = pthread_cond_init(&c[1], nullptr);
        return rc;
    }
    int lock() { return pthread_mutex_lock(&m); }
    int unlock() { return pthread_mutex_unlock(&m); }
    int wait(int i) { return pthread_cond_wait(&c[i], &m); }
    int signal(int i) { return pthread_cond_signal(&c[i]); }
    int broadcast(int i) { return pthread_cond_broadcast(&c[i]); }
};

struct win_cv {
    SRWLOCK m;
    CONDITION_VARIABLE c[2];
    int init() {
        InitializeSRWLock(&m);
        InitializeConditionVariable(&c[0]);
        InitializeConditionVariable(&c[1]);
        return 0;
    }
    int lock() {
        AcquireSRWLockExclusive(&m);
        return 0;
    }
    int unlock() {
        ReleaseSRWLockExclusive(&m);
        return 0;
    }
    // The wait has no timeout of its own; a wake-up that never comes is caught by the join budget
    // in team_run. The last argument, 0, says that the SRW lock is held in exclusive mode.
    int wait(int i) { return SleepConditionVariableSRW(&c[i], &m, INFINITE, 0) ? 0 : -1; }
    int signal(int i) {
        WakeConditionVariable(&c[i]);
        return 0;
    }
    int broadcast(int i) {
        WakeAllConditionVariable(&c[i]);
        return 0;
    }
};

// ---- ping-pong: worker 0 hands the turn to worker 1 and waits for it back

template <class C>
struct pingpong_ctx {
    C cv;
    volatile int turn;
    volatile int stop;
};

// One operation is a full round trip: two signals and two waits. One condition variable is enough
// for both directions, because the signalling worker holds the lock and is not waiting, so the
// only possible waiter is the other one. Testing turn in a loop covers spurious wake-ups.
template <class C>
static void pingpong_work(team *t, int index) {
    pingpong_ctx<C> *p = (pingpong_ctx<C> *)t->ctx;
    int rc = p->cv.lock();
    if (index == 0) {
        // The rounds from -8 to -1 are not timed; they let both threads settle into the exchange.
        // The clock starts at i = 0, which leaves exactly n measured round trips.
        for (long i = -8; rc == 0 && i < t->n; i++) {
            if (i == 0) t->lead_start = ticks();
            p->turn = 1;
            rc = p->cv.signal(0);
            while (rc == 0 && p->turn == 1) rc = p->cv.wait(0);
        }
        // Taken before the shutdown below, so waking worker 1 for the last time is not measured.
        // turn has to be set along with stop, because worker 1's wait loop tests only turn and
        // would go back to sleep otherwise.
        t->lead_end = ticks();
        p->stop = 1;
        p->turn = 1;
        p->cv.signal(0);
    } else {
        for (;;) {
            while (rc == 0 && p->turn == 0) rc = p->cv.wait(0);
            if (rc || p->stop) break;
            p->turn = 0;
            rc = p->cv.signal(0);
        }
    }
    if (rc) {
        // Let the other side out before giving up.
        p->stop = 1;
        p->turn = index == 0 ? 1 : 0;
        p->cv.signal(0);
        team_fail(t, rc);
    }
    p->cv.unlock();
}

template <class C>
static run_result run_pingpong(void *ctx, long n) {
    pingpong_ctx<C> *p = (pingpong_ctx<C> *)ctx;
    p->turn = 0;
    p->stop = 0;
    return team_run(&g_team, 2, pingpong_work<C>, p, n, (double)n);
}

// ---- broadcast: worker 0 wakes every other worker at once, each round

template <class C>
struct broadcast_ctx {
    C cv;
    int waiters;
    volatile int generation;
    volatile int parked;   // waiters that reached the wait of this generation
    volatile int stop;
};

// One operation is a broadcast plus the time until all waiters are parked again. The leader never
// broadcasts before everyone waits, so each round wakes the full number and no waiter can miss a
// round.
template <class C>
static void broadcast_work(team *t, int index) {
    broadcast_ctx<C> *b = (broadcast_ctx<C> *)t->ctx;
    int rc = b->cv.lock();
    if (index == 0) {
        for (long i = -2; rc == 0 && i < t->n; i++) {
            while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
            // Read when all waiters are parked for the first timed round. lead_end is read after
            // they have parked again following the last one, so the window holds n broadcasts and
            // n complete returns.
            if (i == 0) t->lead_start = ticks();
            // Reset while the lock is held, so no woken waiter can count itself for the next round
            // before the old count is gone.
            b->parked = 0;
            b->generation++;
            if (rc == 0) rc = b->cv.broadcast(0);
        }
        while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
        t->lead_end = ticks();
        b->stop = 1;
        b->generation++;
        b->cv.broadcast(0);
    } else {
        for (;;) {
            // Read under the same hold of the lock in which the waiter counts itself as parked.
            // The leader needs that lock to advance generation, so the change this waiter is
            // waiting for cannot slip in between.
            int seen = b->generation;
            // Only the last waiter to arrive signals the leader: with 8 waiters, the one that
            // makes parked 8. The leader is thus not woken for each single arrival.
            if (++b->parked == b->waiters) rc = b->cv.signal(1);
            while (rc == 0 && b->generation == seen && !b->stop) rc = b->cv.wait(0);
            if (rc || b->stop) break;
        }
    }
    if (rc) {
        b->stop = 1;
        b->generation++;
        b->parked = b->waiters;
        b->cv.broadcast(0);
        b->cv.signal(1);
        team_fail(t, rc);
    }
    b->cv.unlock();
}

template <class C>
static run_result run_broadcast(void *ctx, long n) {
    broadcast_ctx<C> *b = (broadcast_ctx<C> *)ctx;
    b->generation = 0;
    b->parked = 0;
    b->stop = 0;
    run_result r = team_run(&g_team, b->waiters + 1, broadcast_work<C>, b, n, (double)n);
    return r;
}

// ---- read-mostly rwlock: 4 readers, 1 writer

struct zelk_rw {
    pthread_rwlock_t l;
    int init() { return pthread_rwlock_init(&l, nullptr); }
    int rdlock() { return pthread_rwlock_rdlock(&l); }
    int wrlock() { return pthread_rwlock_wrlock(&l); }
    int rdunlock() { return pthread_rwlock_unlock(&l); }
    int wrunlock() { return pthread_rwlock_unlock(&l); }
};

struct srw_rw {
    SRWLOCK l;
    int init() {
        InitializeSRWLock(&l);
        return 0;
    }
    int rdlock() {
        AcquireSRWLockShared(&l);
        return 0;
    }
    int wrlock() {
        AcquireSRWLockExclusive(&l);
        return 0;
    }
    int rdunlock() {
        ReleaseSRWLockShared(&l);
        return 0;
    }
    int wrunlock() {
        ReleaseSRWLockExclusive(&l);
        return 0;
    }
};

constexpr int RW_READERS = 4;
constexpr int RW_WRITE_EVERY = 16;   // the writer does one write per 16 reads of each reader

// The writer raises a and b together under the write lock, so a reader holding the read lock must
// find them equal. torn counts the readers' sightings of a difference.
template <class R>
struct rw_ctx {
    R rw;
    volatile LONG a, b;
    volatile LONG torn;
};

template <class R>
static void rw_work(team *t, int index) {
    rw_ctx<R> *c = (rw_ctx<R> *)t->ctx;
    if (index < RW_READERS) {
        LONG seen = 0;
        for (long i = 0; i < t->n; i++) {
            int rc = c->rw.rdlock();
            if (rc) {
                team_fail(t, rc);
                return;
            }
            LONG a = c->a, b = c->b;
            if (a != b) InterlockedIncrement(&c->torn);
            // The sum reaches g_sink after the loop, so the values read are really used. That
            // addition is interlocked because several readers finish at about the same time.
            seen += a;
            c->rw.rdunlock();
        }
        InterlockedExchangeAdd(&g_sink, seen);
    } else {
        for (long i = 0; i < t->n / RW_WRITE_EVERY; i++) {
            int rc = c->rw.wrlock();
            if (rc) {
                team_fail(t, rc);
                return;
            }
            c->a = c->a + 1;
            c->b = c->b + 1;
            c->rw.wrunlock();
            // Pauses after the unlock, with no lock held, so the writes are spread out and the
            // readers get a gap between them.
            cpu_pause(64);
        }
    }
}

// A thread's first write lock may set up what a cancellation point needs.
template <class R>
static void rw_warm(team *t, int index) {
    rw_ctx<R> *c = (rw_ctx<R> *)t->ctx;
    // Each worker warms up the mode it is going to use, split by index in the same way as in
    // rw_work.
    if (index < RW_READERS) {
        if (c->rw.rdlock() == 0) c->rw.rdunlock();
    } else {
        if (c->rw.wrlock() == 0) c->rw.wrunlock();
    }
}

template <class R>
static run_result run_rw(void *ctx, long n) {
    rw_ctx<R> *c = (rw_ctx<R> *)ctx;
    c->a = c->b = 0;
    c->torn = 0;
    // Guarantees at least one write: with n = 1, as in the first calibration run, n / 16 would be
    // 0. ops is computed from the raised value, so the time per operation stays right.
    if (n < RW_WRITE_EVERY) n = RW_WRITE_EVERY;
    // Counts reads and writes alike: n = 160 gives 4 * 160 reads and 10 writes, 650 operations.
    double ops = (double)n * RW_READERS + (double)(n / RW_WRITE_EVERY);
    run_result r = team_run(&g_team, RW_READERS + 1, rw_work<R>, c, n, ops, rw_warm<R>);
    // Besides torn reads this checks the number of writes: one writer must have raised a exactly n
    // / 16 times.
    if (!r.error && (c->torn || c->a != n / RW_WRITE_EVERY)) r.error = -5;
    return r;
}

// ---- barrier cycle

struct zelk_bar {
    pthread_barrier_t b;
    int init(unsigned count) { return pthread_barrier_init(&b, nullptr, count); }
    void fini() { pthread_barrier_destroy(&b); }
    // Maps the three kinds of outcome to one scale: 1 for the serial thread, 0 for the others and
    // a negative errno code for a failure. The serial value is a success, so it must not be
    // mistaken for an error code.
    int wait() {
        int rc = pthread_barrier_wait(&b);
        return rc == PTHREAD_BARRIER_SERIAL_THREAD ? 1 : rc == 0 ? 0 : -rc;
    }
};

// The barrier a Win32 programmer writes from one pair of manual-reset events,
// one per phase: the last arrival resets the other phase's event, flips the
// phase and sets this phase's event. Every waiter of phase p has left the wait
// on events[p] before phase p+1 can complete, so resetting it then is safe.
struct win_bar {
    volatile LONG remaining;
    LONG count;
    volatile LONG phase;
    HANDLE events[2];
    int init(unsigned n) {
        count = (LONG)n;
        remaining = (LONG)n;
        phase = 0;
        events[0] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        events[1] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return events[0] && events[1] ? 0 : -1;
    }
    void fini() {
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
    int wait() {
        LONG p = phase;
        if (InterlockedDecrement(&remaining) == 0) {
            // Everything the next cycle needs has to be in place before SetEvent, since a released
            // thread may enter wait again at once. It must then find a full count, the new phase,
            // and that phase's event reset; otherwise it could pass straight through.
            InterlockedExchange(&remaining, count);
            ResetEvent(events[p ^ 1]);
            InterlockedExchange(&phase, p ^ 1);
            SetEvent(events[p]);
            return 1;
        }
        return WaitForSingleObject(events[p], 30000) == WAIT_OBJECT_0 ? 0 : -ETIMEDOUT;
    }
};

constexpr int BARRIER_THREADS = 4;

template <class B>
struct barrier_ctx {
    B bar;
    volatile LONG serial;
};

template <class B>
static void barrier_work(team *t, int) {
    barrier_ctx<B> *c = (barrier_ctx<B> *)t->ctx;
    for (long i = 0; i < t->n; i++) {
        int rc = c->bar.wait();
        if (rc < 0) {
            // Turns the negative code of the barrier policy back into a positive errno value, so
            // that error_name can find it.
            team_fail(t, -rc);
            return;
        }
        if (rc == 1) InterlockedIncrement(&c->serial);
    }
}

template <class B>
static run_result run_barrier(void *ctx, long n) {
    barrier_ctx<B> *c = (barrier_ctx<B> *)ctx;
    c->serial = 0;
    // The barrier is created anew for each run and destroyed after the team has been joined, when
    // nobody can still be inside wait. Both lie outside the timed window.
    int rc = c->bar.init(BARRIER_THREADS);
    if (rc) return done(0, 0, 1, rc);
    run_result r = team_run(&g_team, BARRIER_THREADS, barrier_work<B>, c, n, (double)n);
    c->bar.fini();
    if (!r.error && c->serial != n) r.error = -5;  // one serial thread per cycle
    return r;
}

// ================================================================ the cases

static side mk(const char *label, run_fn run, void *ctx, const char *goal = nullptr,
               const char *note = nullptr) {
    side s;
    // Clearing everything gives the result fields a defined start: no error, no repetitions and
    // zero times.
    memset(&s, 0, sizeof s);
    s.label = label;
    s.run = run;
    s.ctx = ctx;
    s.goal = goal;
    s.note = note;
    return s;
}

// The attribute object is needed only while the mutex is initialised, so it is destroyed on every
// path that created it. The first error is returned and the result of the destroy is ignored.
static int mutex_of_kind(pthread_mutex_t *m, int kind) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc) return rc;
    rc = pthread_mutexattr_settype(&attr, kind);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Takes the place of a zelk or baseline run whose set-up failed, with the error code packed into
// the context pointer. calibrate sees the error on its first call, so the row is printed through
// the normal path. A pointer value of -1 comes back as the int -1.
static run_result failing(void *ctx, long) { return done(0, 0, 1, (int)(size_t)ctx); }

static void case_mutexes() {
    static pthread_mutex_t normal, recursive, errorcheck;
    static LONG word;
    static CRITICAL_SECTION cs;
    static SRWLOCK srw = SRWLOCK_INIT;
    // Initialised even if the filter skips all blocks below, so the deletion at the end always has
    // a match. The blocks share this section, because each run leaves it free.
    InitializeCriticalSection(&cs);
    int rc;
    if (selected("mutex.normal")) {
        rc = pthread_mutex_init(&normal, nullptr);
        side s[4] = {
            rc ? mk("pthread_mutex_lock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock", z_mutex, &normal),
            mk("2x InterlockedExchange (limit)", w_xchg_pair, &word, "<=1.3"),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<1"),
            mk("AcquireSRWLockExclusive+Release", w_srwlock, &srw, nullptr),
        };
        // The last argument caps n at 67108864, so calibration ends even if an operation seems to
        // take no time.
        measure("mutex.normal", "", s, 4, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&normal);
    }
    if (selected("mutex.recursive")) {
        rc = mutex_of_kind(&recursive, PTHREAD_MUTEX_RECURSIVE);
        side s[2] = {
            rc ? mk("pthread_mutex_lock+unlock recursive", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock recursive", z_mutex, &recursive),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<=1.5"),
        };
        measure("mutex.recursive", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&recursive);
    }
    if (selected("mutex.errorcheck")) {
        rc = mutex_of_kind(&errorcheck, PTHREAD_MUTEX_ERRORCHECK);
        side s[2] = {
            rc ? mk("pthread_mutex_lock+unlock errorcheck", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock errorcheck", z_mutex, &errorcheck),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<=1.5"),
        };
        measure("mutex.errorcheck", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&errorcheck);
    }
    if (selected("mutex.trylock")) {
        rc = pthread_mutex_init(&normal, nullptr);
        side s[2] = {
            rc ? mk("pthread_mutex_trylock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_trylock+unlock", z_mutex_trylock, &normal),
            mk("TryEnterCriticalSection+Leave", w_try_critical_section, &cs, "<1"),
        };
        measure("mutex.trylock", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&normal);
    }
    DeleteCriticalSection(&cs);
}

static void case_spin() {
    if (!selected("spin")) return;
    static pthread_spinlock_t lock;
    static LONG word;
    int rc = pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
    side s[2] = {
        rc ? mk("pthread_spin_lock+unlock", failing, (void *)(size_t)rc)
           : mk("pthread_spin_lock+unlock", z_spin, &lock),
        mk("2x lock cmpxchg (limit)", w_cmpxchg_pair, &word, "<=1.3"),
    };
    measure("spin", "", s, 2, g_target_ms, 1L << 26);
    if (!rc) pthread_spin_destroy(&lock);
}

static void case_once() {
    if (!selected("once")) return;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static INIT_ONCE init_once = INIT_ONCE_STATIC_INIT;
    // Completes both controls before anything is measured. A control stays complete for the life
    // of the process, so every later call takes the path after completion.
    int rc = pthread_once(&once, once_routine);
    InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr);
    side s[2] = {
        rc ? mk("pthread_once (done)", failing, (void *)(size_t)rc)
           : mk("pthread_once (done)", z_once, &once),
        mk("InitOnceExecuteOnce (done)", w_init_once, &init_once, "<1"),
    };
    measure("once", "", s, 2, g_target_ms, 1L << 26);
}

static void case_getspecific() {
    if (!selected("getspecific")) return;
    static key_ctx k;
    static int marker;
    // The address of a static object is never null, so a lookup that returns nullptr cannot pass
    // as correct.
    k.value = &marker;
    int rc = pthread_key_create(&k.key, nullptr);
    if (rc == 0) rc = pthread_setspecific(k.key, k.value);
    // The first two calls may report success while the lookup still returns something else, so the
    // value is read back once before the measurement.
    if (rc == 0 && pthread_getspecific(k.key) != k.value) rc = ENOSYS;
    k.slot = TlsAlloc();
    TlsSetValue(k.slot, k.value);
    side s[2] = {
        rc ? mk("pthread_getspecific", failing, (void *)(size_t)rc)
           : mk("pthread_getspecific", z_getspecific, &k),
        mk("TlsGetValue + both last errors kept (limit)", w_tls_get, &k, "<=1.3"),
    };
    measure("getspecific", "", s, 2, g_target_ms, 1L << 26);
    TlsFree(k.slot);
    if (rc == 0) pthread_key_delete(k.key);
}

static void case_sem() {
    if (!selected("sem")) return;
    static sem_t sem;
    static HANDLE handle;
    int rc = sem_init(&sem, 0, 0);
    if (rc == -1) rc = errno;
    // Starts empty like the sem_t, so on both sides each wait consumes exactly the post made just
    // before it.
    handle = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    side s[2] = {
        rc ? mk("sem_post+sem_trywait", failing, (void *)(size_t)rc)
           : mk("sem_post+sem_trywait", z_sem, &sem),
        mk("ReleaseSemaphore+WaitForSingleObject(0)", w_semaphore, &handle, nullptr,
           "expect << 1"),
    };
    measure("sem", "", s, 2, g_target_ms, 1L << 24);
    CloseHandle(handle);
    if (rc == 0) sem_destroy(&sem);
}

// Threads that stay alive while create+join is measured: zelk threads when the
// library can start them (they hold library records), Win32 threads otherwise.
constexpr int MAX_BACKGROUND = 1000;
// Created by case_create_join before the first background thread starts, and manual-reset, so one
// SetEvent ends all of them.
static HANDLE g_background_release;
static pthread_t g_background_z[MAX_BACKGROUND];
static HANDLE g_background_w[MAX_BACKGROUND];
static int g_background_count;
// Decides which of the two arrays is in use. It is set once by the probe and must not change while
// background threads exist, because releasing them depends on it.
static bool g_background_zelk;

// The wait ends by itself after two minutes, so these threads do not stay for ever even if the
// event is never set.
static void *z_background_body(void *) {
    WaitForSingleObject(g_background_release, 120000);
    return nullptr;
}

static unsigned __stdcall w_background_body(void *) {
    WaitForSingleObject(g_background_release, 120000);
    return 0;
}

// Only adds threads: going from 100 to 1000 starts 900 more. The count is raised after each
// successful start, so it is always the number of valid entries, even when the function gives up
// early and returns false.
static bool background_grow(int target) {
    pthread_attr_t attr;
    bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) pthread_attr_setstacksize(&attr, 65536);
    while (g_background_count < target) {
        int i = g_background_count;
        if (g_background_zelk) {
            if (pthread_create(&g_background_z[i], have_attr ? &attr : nullptr, z_background_body,
                               nullptr))
                break;
        } else {
            g_background_w[i] = (HANDLE)_beginthreadex(nullptr, 65536, w_background_body, nullptr,
                                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (!g_background_w[i]) break;
        }
        g_background_count++;
    }
    if (have_attr) pthread_attr_destroy(&attr);
    return g_background_count == target;
}

// Sets the event once and then joins each thread, so the event's handle is closed only after the
// joins.
static void background_release() {
    SetEvent(g_background_release);
    for (int i = 0; i < g_background_count; i++) {
        if (g_background_zelk) {
            pthread_join(g_background_z[i], nullptr);
        } else {
            WaitForSingleObject(g_background_w[i], 30000);
            CloseHandle(g_background_w[i]);
        }
    }
    g_background_count = 0;
    CloseHandle(g_background_release);
}

static void case_create_join() {
    if (!selected("create_join")) return;
    g_background_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Probe whether the library starts threads at all.
    pthread_t probe;
    g_background_zelk = pthread_create(&probe, nullptr, z_thread_body, nullptr) == 0 &&
                        pthread_join(probe, nullptr) == 0;
    // Has to be in rising order, because background_grow never ends a thread. The largest value
    // must fit MAX_BACKGROUND.
    static const int alive[] = {0, 100, 1000};
    for (int a : alive) {
        char param[16];
        snprintf(param, sizeof param, "%d", a);
        // Starting the background threads happens outside measure, which sets its own bound, so
        // this step needs a bound too.
        case_begin("create_join background", 60);
        if (!background_grow(a)) {
            fprintf(stderr, "bench: could only start %d of %d background threads\n",
                    g_background_count, a);
            // The row is labelled with the number of threads that are really alive, not with the
            // number asked for.
            snprintf(param, sizeof param, "%d", g_background_count);
        }
        case_end();
        side s[2] = {
            mk("pthread_create+pthread_join", z_create_join, nullptr),
            mk("_beginthreadex+WaitForSingleObject+CloseHandle", w_create_join, nullptr,
               a == 0 ? "<=1.1" : nullptr, g_background_zelk ? "others are zelk threads"
                                                             : "others are Win32 threads"),
        };
        measure("create_join", param, s, 2, g_target_slow_ms, 1L << 16);
    }
    case_begin("create_join background release", 60);
    background_release();
    case_end();
}

static void case_key_destructors() {
    if (!selected("thread_end_keys")) return;
    static keys_ctx k;
    static const int counts[] = {1, 10, 100};
    int made = 0, rc = 0;
    // Stops at the first key that cannot be created, and made then counts only the good ones.
    // Sizes up to made can still be measured; larger ones get a failing side that carries the
    // creation error.
    for (; made < MAX_KEYS && rc == 0; made++) {
        rc = pthread_key_create(&k.keys[made], key_destructor);
        if (rc) break;
    }
    int slots = 0;
    // Works like the loop above: slots ends as the number of valid entries, because the failing
    // index is not counted. The clean-up at the end relies on both counts.
    for (; slots < MAX_KEYS; slots++) {
        k.slots[slots] = TlsAlloc();
        if (k.slots[slots] == TLS_OUT_OF_INDEXES) break;
    }
    for (int count : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", count);
        k.count = count;
        side s[2] = {
            made < count ? mk("pthread_create+join; keys set", failing,
                              (void *)(size_t)(rc ? rc : ENOMEM))
                         : mk("pthread_create+join; keys set", z_keys_thread, &k),
            slots < count ? mk("_beginthreadex+wait; slots set+freed", failing, (void *)-1)
                          : mk("_beginthreadex+wait; slots set+freed", w_keys_thread, &k),
        };
        measure("thread_end_keys", param, s, 2, g_target_slow_ms, 1L << 16);
    }
    for (int i = 0; i < made; i++) pthread_key_delete(k.keys[i]);
    for (int i = 0; i < slots; i++) TlsFree(k.slots[i]);
}

static void case_contended() {
    if (!selected("mutex.contended")) return;
    static counter_ctx<zelk_lock> z;
    static counter_ctx<cs_lock> cs;
    static counter_ctx<srw_lock> srw;
    int rc = z.lock.init();
    cs.lock.init();
    srw.lock.init();
    static const int counts[] = {2, 4, 8};
    for (int threads : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", threads);
        // All three contexts get the same number of threads, since run_counter takes the team size
        // from its context.
        z.threads = cs.threads = srw.threads = threads;
        side s[3] = {
            rc ? mk("pthread_mutex_lock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock", run_counter<zelk_lock>, &z),
            mk("EnterCriticalSection+Leave", run_counter<cs_lock>, &cs),
            mk("AcquireSRWLockExclusive+Release", run_counter<srw_lock>, &srw),
        };
        measure("mutex.contended", param, s, 3, g_target_mt_ms, 1L << 24);
    }
    if (rc == 0) z.lock.fini();
    cs.lock.fini();
}

static void case_pingpong() {
    if (!selected("cond.pingpong")) return;
    static pingpong_ctx<zelk_cv> z;
    static pingpong_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    side s[2] = {
        rc ? mk("pthread_cond_signal+wait", failing, (void *)(size_t)rc)
           : mk("pthread_cond_signal+wait", run_pingpong<zelk_cv>, &z),
        mk("WakeConditionVariable+SleepConditionVariableSRW", run_pingpong<win_cv>, &w),
    };
    measure("cond.pingpong", "", s, 2, g_target_mt_ms, 1L << 20);
}

static void case_broadcast() {
    if (!selected("cond.broadcast")) return;
    static broadcast_ctx<zelk_cv> z;
    static broadcast_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    static const int counts[] = {1, 8, 64};
    for (int waiters : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", waiters);
        // Both sides need the same number of waiters; run_broadcast adds one more worker, the
        // broadcaster.
        z.waiters = w.waiters = waiters;
        side s[2] = {
            rc ? mk("pthread_cond_broadcast", failing, (void *)(size_t)rc)
               : mk("pthread_cond_broadcast", run_broadcast<zelk_cv>, &z),
            mk("WakeAllConditionVariable", run_broadcast<win_cv>, &w),
        };
        measure("cond.broadcast", param, s, 2, g_target_mt_ms, 1L << 20);
    }
}

static void case_rwlock() {
    if (!selected("rwlock")) return;
    static rw_ctx<zelk_rw> z;
    static rw_ctx<srw_rw> w;
    int rc = z.rw.init();
    w.rw.init();
    side s[2] = {
        rc ? mk("pthread_rwlock_rdlock/wrlock+unlock", failing, (void *)(size_t)rc)
           : mk("pthread_rwlock_rdlock/wrlock+unlock", run_rw<zelk_rw>, &z),
        mk("AcquireSRWLockShared/Exclusive+Release", run_rw<srw_rw>, &w, nullptr,
           "4 readers + 1 writer; 1 write per 16 reads of each reader"),
    };
    measure("rwlock.read_mostly", "4+1", s, 2, g_target_mt_ms, 1L << 24);
    if (rc == 0) pthread_rwlock_destroy(&z.rw.l);
}

static void case_barrier() {
    if (!selected("barrier")) return;
    static barrier_ctx<zelk_bar> z;
    static barrier_ctx<win_bar> w;
    side s[2] = {
        mk("pthread_barrier_wait", run_barrier<zelk_bar>, &z),
        mk("Win32 barrier from one event pair", run_barrier<win_bar>, &w),
    };
    measure("barrier", "4", s, 2, g_target_mt_ms, 1L << 20);
}

// ================================================================== main

static void machine_line() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD_PTR process_mask = 0, system_mask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
    int usable = 0;
    // Each step clears the lowest set bit, so the loop runs once per usable processor: a mask of
    // binary 1011 gives 3.
    for (DWORD_PTR m = process_mask; m; m &= m - 1) usable++;
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so a null pointer
    // here means that the program is not running under Wine.
    typedef const char *(CDECL * version_fn)(void);
    version_fn wine_version =
        (version_fn)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version");
    SYSTEMTIME now;
    GetSystemTime(&now);
    char date[32];
    snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond);
    const char *wine = wine_version ? wine_version() : "none";
    fprintf(g_csv, "# zelk benchmark: ns per operation, ratio = zelk / baseline (lower is better)\n");
    // Two kinds of rows share the output. The first field, "machine" or "result", tells a reader
    // which of the two header lines applies.
    fprintf(g_csv, "machine,cores,usable_cores,wine,date,reps,target_ms,target_mt_ms,target_slow_ms\n");
    fprintf(g_csv, "machine,%lu,%d,%s,%s,%d,%.0f,%.0f,%.0f\n", info.dwNumberOfProcessors, usable,
            wine, date, g_reps, g_target_ms, g_target_mt_ms, g_target_slow_ms);
    fprintf(g_csv, "result,case,param,zelk,baseline,threads,reps,zelk_n,base_n,zelk_ns,zelk_min,"
                   "zelk_max,base_ns,base_min,base_max,ratio,goal,status,note\n");
    fflush(g_csv);
    fprintf(stderr, "zelk bench: %lu cores (%d usable), wine %s, %s, %d repetitions\n",
            info.dwNumberOfProcessors, usable, wine, date, g_reps);
    fprintf(stderr, "%-22s %-5s %-33s   %-44s %-33s   %s\n", "case", "param", "zelk median [min..max]",
            "baseline", "median [min..max]", "ratio  goal status");
}

static void usage() {
    fprintf(stderr,
            "usage: zelk_bench [--quick] [--reps N] [--filter TEXT] [--csv FILE]\n"
            "  --quick        5 repetitions of shorter runs (a smoke test)\n"
            "  --reps N       repetitions per side (default 11, at most %d)\n"
            "  --filter TEXT  run only the cases whose name contains TEXT\n"
            "  --csv FILE     write the results to FILE instead of stdout\n",
            MAX_REPS);
}

// Returns 0 when no row failed, 1 when some did and 2 for bad arguments or a failed start; the
// forced stops end the process with 3. Options take effect in the order given, so --reps has to
// follow --quick to override its 5 repetitions.
int main(int argc, char **argv) {
    const char *csv_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            g_reps = 5;
            g_target_ms = 4;
            g_target_mt_ms = 10;
            g_target_slow_ms = 20;
        } else if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so the range check rejects that as well.
            g_reps = atoi(argv[++i]);
            if (g_reps < 1 || g_reps > MAX_REPS) {
                usage();
                return 2;
            }
        } else if (!strcmp(argv[i], "--filter") && i + 1 < argc) {
            g_filter = argv[++i];
        } else if (!strcmp(argv[i], "--csv") && i + 1 < argc) {
            csv_path = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (csv_path) {
        g_csv = fopen(csv_path, "wb");
        if (!g_csv) {
            fprintf(stderr, "bench: cannot write %s\n", csv_path);
            return 2;
        }
    } else {
        // Text mode would turn each line feed into a carriage return and a line feed. Binary mode
        // makes stdout match the file opened with "wb".
        _setmode(_fileno(stdout), _O_BINARY);
        g_csv = stdout;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ns_per_tick = 1e9 / (double)frequency.QuadPart;

    // Bounds the whole program at 280 seconds, on top of the bound of each case. It has to be set
    // before the watchdog starts, because that thread tests it from its first round on.
    g_run_deadline_ms = GetTickCount() + 280000;
    HANDLE watchdog = (HANDLE)_beginthreadex(nullptr, 65536, watchdog_main, nullptr,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Without the watchdog the bounds on cases and on the whole run would have no effect, so the
    // program refuses to measure.
    if (!watchdog) {
        fprintf(stderr, "bench: cannot start the watchdog\n");
        return 2;
    }
    // Comes after the option loop and the opening of g_csv, because it writes the chosen
    // repetitions and target times there, and before the cases, so that the headers precede the
    // rows.
    machine_line();

    case_mutexes();
    case_spin();
    case_once();
    case_getspecific();
    case_sem();
    case_create_join();
    case_key_destructors();
    case_contended();
    case_pingpong();
    case_broadcast();
    case_rwlock();
    case_barrier();

    fflush(g_csv);
    if (csv_path) fclose(g_csv);
    if (g_failures) fprintf(stderr, "bench: %d rows failed (see the notes)\n", g_failures);
    fflush(stderr);
    return g_failures ? 1 : 0;
}
