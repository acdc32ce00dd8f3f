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
 * Beside wall time every side records CPU time per operation: GetProcessTimes
 * (user + kernel, all threads) read around each run's timed window and summed
 * over the repetitions. Wine counts process time in 10 ms steps, so a side
 * whose repetitions add up to less than a second of window runs again, for the
 * CPU figure only, until they do. Under wine every kernel-object call is also
 * work of the wine server, which GetProcessTimes does not see: given the
 * server's Linux pid (--server-pid), the harness reads its CPU time from
 * /proc/<pid>/stat (through wine's Z: drive) around the same windows and
 * shows it apart; the CPU ratio compares process + server.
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
 *
 * Layout: this header and harness.cpp hold the clock, the options, the
 * watchdog, calibration, the result rows, the worker team and main; the cases
 * live in one file per subsystem, as the tests do (bench/locks/mutex.cpp,
 * bench/wait/cond.cpp, ...). A case is a function bench_case_<name>() declared
 * at the end of this header and called from main in the order of the table.
 */
#ifndef ZELK_BENCH_HARNESS_H
#define ZELK_BENCH_HARNESS_H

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

extern double g_ns_per_tick;

static inline LONGLONG ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

static inline double ticks_to_ns(LONGLONG t) { return (double)t * g_ns_per_tick; }

// The processor's cycle counter: cheap enough to time every acquisition of a
// contended lock (a QueryPerformanceCounter call costs more than the lock).
// g_ns_per_cycle is calibrated against the performance counter at start.
extern double g_ns_per_cycle;
static inline unsigned long long cycles() { return __builtin_ia32_rdtsc(); }

// Results of every measured operation end up here, so none can be discarded.
extern volatile LONG g_sink;

static inline void cpu_pause(int rounds) {
    for (int i = 0; i < rounds; i++) __builtin_ia32_pause();
}

// ---------------------------------------------------------------- options

extern int g_reps;
extern double g_target_ms;        // one run of a single-threaded case
extern double g_target_mt_ms;     // one run of a multi-threaded case
extern double g_target_slow_ms;   // one run of thread creation (about 2 ms an operation)
extern FILE *g_csv;
extern int g_usable;              // processors this process may use (its affinity mask)
extern int g_pass_cpus;           // --cpus N: this pass runs restricted to N processors; 0 = all
extern bool g_one_processor;      // g_usable == 1: the library neither spins nor expects a partner

// ---------------------------------------------------------------- watchdog

// Bounds the case in progress: the watchdog ends the process when it outlives
// bound_s seconds.
void case_begin(const char *name, int bound_s);
void case_end();

// ------------------------------------------------------------- the harness

constexpr int MAX_REPS = 31;
constexpr int MAX_SIDES = 5;

// Process and wine-server CPU time at one moment, in ns (server -1: unknown).
struct cpu_mark {
    double process_ns;
    double server_ns;
    LONGLONG at;          // ticks() when read
};
cpu_mark cpu_now();

struct run_result {
    double ns;            // elapsed time of the timed window
    double ops;           // operations done in it
    int error;            // first failing return value, 0 when all succeeded
    int threads_ran;      // threads that ran together (1 for single-threaded cases)
    double handoffs;      // fraction of operations that found another owner, -1 if not counted
    double longest_wait_ns;  // longest time one thread waited for the lock, -1 if not measured
    // CPU over the run's window: a run that starts threads reads it around
    // the window itself (cpu_window_ns > 0); otherwise the harness reads it
    // around the whole run.
    double cpu_ns, server_ns, cpu_window_ns;
    double fairness;      // least / most acquisitions of one thread, -1 if not counted
    double work;          // work units per second of threads that only compute, -1 if none
};

typedef run_result (*run_fn)(void *ctx, long n);

struct side {
    const char *label;
    run_fn run;
    void *ctx;
    const char *goal;     // baselines only: wall ratio "<=1.3", "<1" or nullptr for "report"
    const char *note;     // shown with the row
    const char *cpu_goal; // baselines only: CPU ratio "<=1.5" or nullptr
    double fair_goal;     // baselines only: the zelk side's least / most at least this (0: none)
    double work_goal;     // baselines only: compute work beside zelk / beside this (0: none)
    // Results.
    long n;
    int reps;
    int error;
    int threads_ran;
    double handoffs;
    double longest_wait_ns;  // the longest over all repetitions, -1 if not measured
    double per_op[MAX_REPS];
    double median, lo, hi;
    double fair[MAX_REPS], work[MAX_REPS];  // per repetition, -1 if not counted
    double fairness, work_rate;             // their medians
    // CPU summed over the repetitions (and the runs added to reach a second).
    double cpu_total_ns, server_total_ns, cpu_window_ns, cpu_ops;
    bool server_known;
};

// True when the case named id passes the --filter option.
bool selected(const char *id);

// Measures sides[0] (zelk) and its baselines sides[1..count-1] and emits one row
// per baseline; target_ms is the length of one run.
void measure(const char *id, const char *param, side *sides, int count, double target, long max_n);

// The result of a single-threaded run from its clock readings.
run_result done(LONGLONG t0, LONGLONG t1, double ops, int error);

// A baseline's goal: `several` with more than one usable processor, `one` in
// the one-processor pass (nullptr: report only).
const char *goal_of(const char *several, const char *one);
// The same for the three passes: all processors, two, one.
const char *goal_of(const char *all, const char *two, const char *one);

side mk(const char *label, run_fn run, void *ctx, const char *goal = nullptr,
        const char *note = nullptr);

// The goal of a case with a Win32 twin that waits: wall ratio `wall` (nullptr:
// WAIT_WALL_GOAL) and CPU ratio at most WAIT_CPU_GOAL.
constexpr const char *WAIT_WALL_GOAL = "<=1.2";
constexpr const char *WAIT_CPU_GOAL = "<=1.5";
side mk_twin(const char *label, run_fn run, void *ctx, const char *wall = nullptr,
             const char *note = nullptr);

// A side whose set-up failed with the error in ctx.
run_result failing(void *ctx, long);

// ------------------------------------------------------- the worker team

constexpr int MAX_TEAM = 72;

struct team;
typedef void (*work_fn)(team *t, int index);

// One run's workers. Each worker waits at the gate, records when it started
// and ended its share; a leader may record its own window instead
// (team_lead_start, team_lead_end), and then the CPU time is read over that
// window too. Otherwise the CPU window runs from the opening of the gate to
// the moment the last worker has done its share, before the threads end:
// under wine a thread's end costs far more than most operations.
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
    cpu_mark lead_cpu_start, lead_cpu_end;
    volatile LONG lead_cpu;          // both lead marks were taken
    int started_count;               // threads started for this run
    volatile LONG finished;          // workers that have done their share
    cpu_mark finished_cpu;           // read by the last of them
    double ops;
    int error;
};

void team_fail(team *t, int error);

// The leader's window: CPU read before the clock at the start, after it at
// the end, so that the readings stay out of the wall time.
static inline void team_lead_start(team *t) {
    t->lead_cpu_start = cpu_now();
    t->lead_start = ticks();
}
static inline void team_lead_end(team *t) {
    t->lead_end = ticks();
    t->lead_cpu_end = cpu_now();
    t->lead_cpu = 1;
}

// Runs count workers on work(t, i); fills the timing into r.
run_result team_run(team *t, int count, work_fn work, void *ctx, long n, double ops,
                    work_fn warm = nullptr);

extern team g_team;

// ------------------------------------------------------------- the cases

void bench_case_mutexes();          // locks/mutex.cpp
void bench_case_spin();             // locks/spin.cpp
void bench_case_spin_contended();   // locks/spin.cpp
void bench_case_once();             // locks/once.cpp
void bench_case_getspecific();      // tsd/keys.cpp
void bench_case_sem();              // wait/sem.cpp
void bench_case_create_join();      // threads/create.cpp
void bench_case_key_destructors();  // tsd/keys.cpp
void bench_case_contended();        // locks/mutex.cpp
void bench_case_pingpong();         // wait/cond.cpp
void bench_case_broadcast();        // wait/cond.cpp
void bench_case_rwlock();           // locks/rwlock.cpp
void bench_case_barrier();          // wait/barrier.cpp
void bench_case_sem_pingpong();     // wait/sem.cpp
void bench_case_pool();             // wait/cond.cpp
void bench_case_slow_producer();    // wait/cond.cpp
void bench_case_pingpong_compute(); // wait/cond.cpp

#endif
