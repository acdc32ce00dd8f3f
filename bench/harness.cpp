// The benchmark harness: clock, options, watchdog, calibration, result rows,
// the worker team and main. The cases live in one file per subsystem.
#include "harness.h"

// Nanoseconds per performance counter tick. main sets it from the counter's frequency before its
// first conversion: a counter at 10 MHz gives 1e9 / 1e7 = 100.
double g_ns_per_tick;
// Measured in main, not looked up: the cycle counter and the clock are both read around a short
// sleep and the elapsed times divided.
double g_ns_per_cycle;
volatile LONG g_sink;

// ---------------------------------------------------------------- options

int g_reps = 11;
double g_target_ms = 20.0;        // one run of a single-threaded case
double g_target_mt_ms = 100.0;    // one run of a multi-threaded case
double g_target_slow_ms = 200.0;  // one run of thread creation (about 2 ms an operation)
static const char *g_filter = nullptr;
// Processors in this process's affinity mask, never below 1. main sets it before the first case,
// as goal_of picks the goals by it.
int g_usable = 1;
// 0 means an ordinary pass. Otherwise measure puts the number before each row's name, and main
// refuses to run unless g_usable equals it.
int g_pass_cpus = 0;
bool g_one_processor = false;
FILE *g_csv = nullptr;
static unsigned long g_server_pid = 0;   // --server-pid: the wine server's Linux pid, 0 = unknown
static int g_failures = 0;               // rows whose zelk side or baseline went wrong

// -------------------------------------------------------------- CPU time

// The wine server's user + system time, in ns, from /proc/<pid>/stat on the
// Linux side (fields 14 and 15, in clock ticks of 10 ms), or -1. The file is
// opened again for each reading: procfs gives its content as of the open.
static double server_cpu_ns() {
    // An unset pid gives the same -1 as a failed read, so callers have a single value for
    // "unknown".
    if (!g_server_pid) return -1;
    char path[64];
    // Wine maps drive Z: to the Unix root by default, which lets the Windows file calls reach
    // procfs.
    snprintf(path, sizeof path, "Z:\\proc\\%lu\\stat", g_server_pid);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    char text[1024];
    DWORD got = 0;
    // One byte is held back for the terminator written below; strrchr and sscanf need it.
    BOOL ok = ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    if (!ok || got == 0) return -1;
    text[got] = 0;
    // The command name in field 2 is in parentheses and may hold spaces:
    // count the fields from the last ')'.
    char *at = strrchr(text, ')');
    if (!at) return -1;
    unsigned long long utime = 0, stime = 0;
    // After ')': state (3), then fields 4..13, then utime (14), stime (15).
    if (sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return -1;
    // One clock tick is 10 ms, that is 1e7 ns: utime 150 and stime 50 make 200 ticks, or 2e9 ns.
    return (double)(utime + stime) * 1e7;   // USER_HZ is 100 on Linux
}

// Takes one mark: the process's CPU first, then the server's, then the clock. Both ends of a
// window read them in this order, so the delay between the readings falls on both alike and mostly
// cancels in the difference.
cpu_mark cpu_now() {
    cpu_mark m;
    FILETIME created, exited, kernel, user;
    m.process_ns = -1;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        ULARGE_INTEGER k, u;
        k.LowPart = kernel.dwLowDateTime;
        k.HighPart = kernel.dwHighDateTime;
        u.LowPart = user.dwLowDateTime;
        u.HighPart = user.dwHighDateTime;
        // FILETIME counts units of 100 ns: 100000 units are 1e7 ns, one 10 ms step.
        m.process_ns = (double)(k.QuadPart + u.QuadPart) * 100.0;
    }
    m.server_ns = server_cpu_ns();
    m.at = ticks();
    return m;
}

// Fills r's CPU fields from two marks around its window.
static void cpu_between(run_result *r, const cpu_mark &a, const cpu_mark &b) {
    r->cpu_ns = b.process_ns - a.process_ns;
    // The server's share needs both readings. One missing end gives -1, which record_run turns
    // into "unknown" for the whole side.
    r->server_ns = a.server_ns >= 0 && b.server_ns >= 0 ? b.server_ns - a.server_ns : -1;
    r->cpu_window_ns = ticks_to_ns(b.at - a.at);
}

// Wine's process times move in steps of 10 ms: CPU per operation is taken from
// windows that add up to at least this (none in a --quick smoke run), and
// that hold at least g_cpu_least_ns of CPU, ten of those steps, unless they
// add up to g_cpu_window_most_ns: a side that mostly sleeps (the slowly fed
// job queue: a few hundredths of its window) had two or three steps in a
// second, and its ratio moved by a third with one step more or less.
static double g_cpu_window_ns = 1e9;
static const double g_cpu_least_ns = 1e8;
static const double g_cpu_window_most_ns = 8e9;

// True when a side's CPU windows say enough for its CPU per operation.
static bool cpu_windows_enough(const side *s) {
    // With the default 1 s minimum, a side that used 0.05 s of CPU in 1 s of windows is not done:
    // it goes on until it has used 0.1 s or its windows reach 8 s.
    if (s->cpu_window_ns < g_cpu_window_ns) return false;
    // A minimum of 0 (--quick) accepts what the timed runs gave, so measure adds no runs for CPU.
    return g_cpu_window_ns == 0 || s->cpu_total_ns >= g_cpu_least_ns ||
           s->cpu_window_ns >= g_cpu_window_most_ns;
}

// ---------------------------------------------------------------- watchdog

static volatile LONG g_case_deadline_ms;  // GetTickCount value; 0 = no case running
// The pointer itself is volatile, as the main thread changes it while the watchdog reads it.
static const char *volatile g_case_name = "";
static DWORD g_run_deadline_ms;

// Polls every 250 ms, so a bound is noticed up to about a quarter of a second late. It ends the
// process with status 3, which keeps a timeout apart from failed rows (1) and a bad start (2).
static unsigned __stdcall watchdog_main(void *) {
    for (;;) {
        Sleep(250);
        DWORD now = GetTickCount();
        // One copy serves both tests below: case_end may clear the variable between two reads, and
        // 0 would then be taken for a deadline.
        LONG deadline = g_case_deadline_ms;
        // The signed difference survives the wrap of GetTickCount: now = 5 against a deadline of
        // 0xFFFFFFFB gives 10, which is late; a deadline one second ahead gives -1000, which is
        // not.
        bool case_late = deadline != 0 && (LONG)(now - (DWORD)deadline) > 0;
        bool run_late = (LONG)(now - g_run_deadline_ms) > 0;
        if (case_late || run_late) {
            fprintf(stderr, "bench: %s exceeded its time bound (case %s); stopping\n",
                    case_late ? "a case" : "the whole run", g_case_name);
            fflush(stderr);
            // TerminateProcess does not flush stdio buffers; rows still held there would be lost.
            if (g_csv) fflush(g_csv);
            // No DLL detach: a stuck thread may hold any lock.
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    return 0;
}

// Arms the watchdog for one case. The name is stored before the deadline, so that a late case is
// reported under its own name.
void case_begin(const char *name, int bound_s) {
    g_case_name = name;
    g_case_deadline_ms = (LONG)(GetTickCount() + (DWORD)bound_s * 1000u);
}

// Leaves only the bound on the whole run in force.
void case_end() { g_case_deadline_ms = 0; }

// Compares instead of subtracting: a difference of 0.3 returned as int would be 0, and qsort would
// take the two values for equal.
static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Sorts a copy, so the caller's values stay in run order. count must be from 1 to MAX_REPS; lo and
// hi may be null. The values 5, 1, 3, 2 give lo 1, hi 5 and, count being even, the mean of the
// middle two, 2.5.
static double median_of(const double *values, int count, double *lo, double *hi) {
    double sorted[MAX_REPS];
    memcpy(sorted, values, sizeof(double) * count);
    qsort(sorted, count, sizeof(double), cmp_double);
    if (lo) *lo = sorted[0];
    if (hi) *hi = sorted[count - 1];
    return (count & 1) ? sorted[count / 2] : 0.5 * (sorted[count / 2 - 1] + sorted[count / 2]);
}

// Needs at least one timed run. The first run's entry decides for the side whether fairness and
// compute work were reported; a negative one is passed on as -1, and emit_row then leaves that
// figure unjudged.
static void side_stats(side *s) {
    s->median = median_of(s->per_op, s->reps, &s->lo, &s->hi);
    s->fairness = s->fair[0] < 0 ? -1 : median_of(s->fair, s->reps, nullptr, nullptr);
    s->work_rate = s->work[0] < 0 ? -1 : median_of(s->work, s->reps, nullptr, nullptr);
}

// Finds n so that one run takes about target_ms and the work, not a fixed cost
// of the run (starting the clock, a gate, threads that start late), dominates:
// a run of 2n must take at least 1.6 times a run of n. The fixed cost is then
// estimated from the two runs and kept under a quarter of the final run.
static void calibrate(side *s, double target_ms, long max_n) {
    // Grows n run by run until two successive runs, n and 2n, can be compared. prev_n = 0 marks
    // that there is no earlier run yet.
    long n = 1, prev_n = 0;
    double prev_ms = -1;
    for (int step = 0;; step++) {
        run_result r = s->run(s->ctx, n);
        // measure sees the error and leaves this side out of all its later runs.
        if (r.error) {
            s->error = r.error;
            return;
        }
        double ms = r.ns / 1e6;
        // Only an exact doubling may be compared. A larger jump below, or a step cut short by
        // max_n, gives a pair for which the factor 1.6 means nothing.
        if (prev_n && n == 2 * prev_n && ms >= target_ms / 2 && ms >= 1.6 * prev_ms) {
            // Two equations give both costs. With a 20 ms target, 10000 operations in 11 ms and
            // 20000 in 21 ms give 0.001 ms each and a fixed 1 ms, so want is 19 / 0.001 = 19000.
            double per_op = (ms - prev_ms) / (double)prev_n;
            double fixed = prev_ms - per_op * (double)prev_n;
            // When the longer run took more than twice the shorter one, through noise or a cold
            // start, the estimate falls below zero.
            if (fixed < 0) fixed = 0;
            double want = (target_ms - fixed) / per_op;
            // Three parts of work to one of fixed cost keeps the latter at a quarter. With 10 ms
            // fixed and 0.001 ms an operation, a 20 ms target asks for 10000, but this raises it
            // to 30000, a run of 40 ms.
            if (want < 3 * fixed / per_op) want = 3 * fixed / per_op;
            if (want > (double)max_n) want = (double)max_n;
            s->n = want < 1 ? 1 : (long)want;
            return;
        }
        // No clean doubling was found, and going on is pointless or too slow: n is at its cap, the
        // run already takes eight times the target, or 40 steps are spent. The current n is then
        // used as it stands.
        if (n >= max_n || ms >= 8 * target_ms || step > 40) {
            s->n = n;
            return;
        }
        prev_ms = ms;
        prev_n = n;
        long next = n * 2;
        // Far below the target, jump to about half of it, from where one doubling can pass the
        // test above. With a 20 ms target, a 0.5 ms run gives a factor of 20: the next run takes
        // about 10 ms and the one after about 20. The cap of 64 limits the trust put in a very
        // short or zero reading.
        if (ms < target_ms / 4) {
            double factor = ms > 0 ? target_ms / 2 / ms : 64;
            if (factor > 64) factor = 64;
            if (factor > 2) next = (long)((double)n * factor);
        }
        n = next > max_n ? max_n : next;
    }
}

// Positive codes are errno values, negative ones the harness's own: team_entry reports -3 and
// team_run -4. A null result makes describe_error print the bare number.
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

// Gives "zelk failed: EINVAL" for a known code and "zelk failed: 42" for one without a name.
static void describe_error(char *buf, size_t size, const char *who, int e) {
    const char *name = error_name(e);
    if (name)
        snprintf(buf, size, "%s failed: %s", who, name);
    else
        snprintf(buf, size, "%s failed: %d", who, e);
}

// The goal is text such as "<=1.05" or "<1.05": a ratio of exactly 1.05 meets the first and misses
// the second. No goal, or text in another form, counts as met.
static bool goal_met(const char *goal, double ratio) {
    if (!goal) return true;
    if (goal[0] == '<' && goal[1] == '=') return ratio <= atof(goal + 2);
    if (goal[0] == '<') return ratio < atof(goal + 1);
    return true;
}

// CPU per operation of a side: the process's, and the wine server's (-1 when
// unknown).
static double cpu_per_op(const side *s) { return s->cpu_ops > 0 ? s->cpu_total_ns / s->cpu_ops : -1; }
// One run without a server reading makes the side unknown: the total would cover fewer operations
// than cpu_ops counts.
static double server_per_op(const side *s) {
    return s->server_known && s->cpu_ops > 0 ? s->server_total_ns / s->cpu_ops : -1;
}

// The CPU ratio compares process + server when the server's share is known
// for both sides, the process alone otherwise; -1 when nothing was counted.
static double cpu_ratio(const side *z, const side *b) {
    double zc = cpu_per_op(z), bc = cpu_per_op(b);
    if (zc < 0 || bc < 0) return -1;
    // Adding the server to one side alone would charge it for work the other side is not charged
    // for. With both known, 100 + 50 against 200 + 100 gives 0.5.
    if (z->server_known && b->server_known) {
        zc += server_per_op(z);
        bc += server_per_op(b);
    }
    // A baseline whose windows caught no CPU step has a cost of 0; the ratio is then unknown, not
    // infinite.
    return bc > 0 ? zc / bc : -1;
}

// Cuts the text at the end of the buffer. buf must already be terminated, which is why the callers
// start from an empty string.
static void append(char *buf, size_t size, const char *text) {
    size_t used = strlen(buf);
    if (used < size) snprintf(buf + used, size - used, "%s", text);
}

// Writes one comparison twice, as a table line to stderr and as a CSV row to g_csv. Goals are read
// from the baseline's side, so one zelk side can be held to a different goal against each
// baseline.
static void emit_row(const char *id, const char *param, const side *z, const side *b, int reps) {
    char note[320] = "";
    const char *status;
    double ratio = 0, cpu = -1, work = -1;
    bool have = !z->error && !b->error;
    // A function that zelk does not implement is no failure: the row says n/a, g_failures stays as
    // it is and so does the exit status.
    if (z->error == ENOSYS) {
        describe_error(note, sizeof note, "zelk", z->error);
        status = "n/a";
    } else if (z->error) {
        describe_error(note, sizeof note, "zelk", z->error);
        status = "failed";
        g_failures++;
    } else if (b->error) {
        // A broken baseline counts as a failure too, since no ratio can be formed without it.
        describe_error(note, sizeof note, "baseline", b->error);
        status = "error";
        g_failures++;
    } else {
        // 50 ns against 40 ns gives 1.25: above 1, zelk is the slower one.
        ratio = z->median / b->median;
        cpu = cpu_ratio(z, b);
        // The other way round from the time ratio: more work done is better, so here a value above
        // 1 favours zelk and the goal is a lower bound.
        if (z->work_rate > 0 && b->work_rate > 0) work = z->work_rate / b->work_rate;
        bool any = b->goal || b->cpu_goal || b->fair_goal > 0 || b->work_goal > 0;
        char missed[128] = "";
        if (b->goal && !goal_met(b->goal, ratio))
            append(missed, sizeof missed, "wall; ");
        // A figure that was not measured is -1 and cannot miss its goal; the tests on fairness and
        // compute work below keep the same rule.
        if (b->cpu_goal && cpu >= 0 && !goal_met(b->cpu_goal, cpu))
            append(missed, sizeof missed, "cpu; ");
        if (b->fair_goal > 0 && z->fairness >= 0 && z->fairness < b->fair_goal)
            append(missed, sizeof missed, "fairness; ");
        if (b->work_goal > 0 && work >= 0 && work < b->work_goal)
            append(missed, sizeof missed, "compute work; ");
        status = !any ? "report" : missed[0] ? "missed" : "met";
        if (missed[0]) {
            append(note, sizeof note, "missed on ");
            append(note, sizeof note, missed);
        }
    }
    if (have) {
        char item[128];
        // Figures that a case does not report stay at -1 and are left out of the note.
        if (z->handoffs >= 0) {
            snprintf(item, sizeof item, "handoffs zelk %.0f%% base %.0f%%; ", z->handoffs * 100,
                     b->handoffs * 100);
            append(note, sizeof note, item);
        }
        if (z->fairness >= 0) {
            snprintf(item, sizeof item, "least/most zelk %.2f base %.2f; ", z->fairness,
                     b->fairness);
            append(note, sizeof note, item);
        }
        if (z->longest_wait_ns >= 0) {
            snprintf(item, sizeof item, "longest wait zelk %.2f ms base %.2f ms; ",
                     z->longest_wait_ns / 1e6, b->longest_wait_ns / 1e6);
            append(note, sizeof note, item);
        }
        if (work >= 0) {
            snprintf(item, sizeof item, "compute work beside zelk / beside base %.3f; ", work);
            append(note, sizeof note, item);
        }
        if (b->note) append(note, sizeof note, b->note);
    }
    // Each part of the note ends in "; " so that parts can be joined in any combination; the last
    // separator is dropped here.
    size_t len = strlen(note);
    while (len && (note[len - 1] == ' ' || note[len - 1] == ';')) note[--len] = 0;
    // The CSV fields are not quoted: a comma in the note would shift every column after it.
    for (char *c = note; *c; c++)
        if (*c == ',') *c = ';';

    // The lower count of the two sides, so the row does not claim more threads running together
    // than both sides reached.
    int threads = have ? (z->threads_ran < b->threads_ran ? z->threads_ran : b->threads_ran) : 0;
    const char *goal = b->goal ? b->goal : "report";
    const char *cpu_goal = b->cpu_goal ? b->cpu_goal : "";
    if (have) {
        double zs = server_per_op(z), bs = server_per_op(b);
        fprintf(stderr, "%-24s %-5s %10.1f ns [%8.1f..%8.1f] cpu %9.1f | %-40s %10.1f ns [%8.1f..%8.1f] cpu %9.1f%s | %7.3f cpu %6.3f  %s%s%s\n",
                id, param, z->median, z->lo, z->hi, cpu_per_op(z), b->label, b->median, b->lo,
                b->hi, cpu_per_op(b), bs >= 0 ? "+srv" : "", ratio, cpu, b->goal ? b->goal : "",
                b->goal ? " " : "", status);
        // The order of the fields must match the header printed by machine_line. The last field is
        // the shorter of the two CPU windows, in seconds, as the weaker side limits how far the
        // CPU ratio can be relied on.
        fprintf(g_csv, "result,%s,%s,%s,%s,%d,%d,%ld,%ld,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.4f,%s,%s,%s,"
                       "%.2f,%.2f,%.2f,%.2f,%.4f,%s,%.3f,%.3f,%.4g,%.4g,%.3g,%.3g,%.2f\n",
                id, param, z->label, b->label, threads, reps, z->n, b->n, z->median, z->lo, z->hi,
                b->median, b->lo, b->hi, ratio, goal, status, note, cpu_per_op(z), cpu_per_op(b),
                zs, bs, cpu, cpu_goal, z->fairness, b->fairness, z->work_rate, b->work_rate,
                b->fair_goal, b->work_goal,
                (z->cpu_window_ns < b->cpu_window_ns ? z->cpu_window_ns : b->cpu_window_ns) / 1e9);
    } else {
        fprintf(stderr, "%-24s %-5s %-30s | %-40s | %s (%s)\n", id, param, z->label, b->label,
                status, note);
        // Empty fields stand in for the figures, so that goal, status and note stay under the same
        // headings as in a measured row.
        fprintf(g_csv, "result,%s,%s,%s,%s,0,0,0,0,,,,,,,,%s,%s,%s,,,,,,%s,,,,,%.3g,%.3g,\n", id,
                param, z->label, b->label, goal, status, note, cpu_goal, b->fair_goal,
                b->work_goal);
    }
    // Flushing after each row keeps the finished results if a later case hangs or crashes.
    fflush(g_csv);
}

// A plain, case-sensitive substring test; without --filter every case is selected.
bool selected(const char *id) { return !g_filter || strstr(id, g_filter); }

// Adds one run's figures to its side.
static void record_run(side *s, const run_result &r, const cpu_mark &before, const cpu_mark &after,
                       bool timed) {
    // A run may bring its own CPU window, as team_run does to leave out thread start and join. One
    // that leaves cpu_window_ns at 0, the value set by done, gets the window of the two marks
    // around it.
    run_result cpu = r;
    if (cpu.cpu_window_ns <= 0) cpu_between(&cpu, before, after);
    if (cpu.cpu_ns >= 0) {
        s->cpu_total_ns += cpu.cpu_ns;
        s->cpu_window_ns += cpu.cpu_window_ns;
        // Operations are added together with the CPU they used, so the quotient weights each run
        // by its size.
        s->cpu_ops += r.ops;
        if (cpu.server_ns < 0) s->server_known = false;
        else s->server_total_ns += cpu.server_ns;
    }
    // The extra runs stop here: they feed the CPU totals only, and the sample arrays keep g_reps
    // entries, which main holds to MAX_REPS.
    if (!timed) return;
    // One index serves all three arrays; only the last store advances it.
    s->fair[s->reps] = r.fairness;
    s->work[s->reps] = r.work;
    s->per_op[s->reps++] = r.ns / r.ops;
}

// Measures sides[0] (zelk) and its baselines sides[1..count-1] and emits one row
// per baseline; target_ms is the length of one run.
void measure(const char *id, const char *param, side *sides, int count, double target,
                    long max_n) {
    // A pass with fewer processors names its rows apart, so that all passes fit one table.
    char prefixed[64];
    // id points into prefixed from here on, so the buffer has to be declared outside this block.
    // With --cpus 2, a case "x" becomes "2cpu.x".
    if (g_pass_cpus) {
        snprintf(prefixed, sizeof prefixed, "%dcpu.%s", g_pass_cpus, id);
        id = prefixed;
    }
    char name[96];
    snprintf(name, sizeof name, "%s %s", id, param);
    // The 120 s cover everything for this row group: calibration, warm-up, timed runs and the
    // extra CPU runs of all its sides.
    case_begin(name, 120);
    for (int i = 0; i < count; i++) {
        side *s = &sides[i];
        s->error = 0;
        s->reps = 0;
        s->threads_ran = 1;
        s->handoffs = -1;
        s->longest_wait_ns = -1;
        s->cpu_total_ns = s->server_total_ns = s->cpu_window_ns = s->cpu_ops = 0;
        // Starts as true; the first run without a server reading clears it for good.
        s->server_known = true;
        calibrate(s, target, max_n);
        if (!s->error) {
            // Only the error is looked at; the time is dropped, as caches and lazily made objects
            // may still be settling.
            run_result r = s->run(s->ctx, s->n);  // warm-up at the final size
            if (r.error) s->error = r.error;
        }
    }
    for (int rep = 0; rep < g_reps; rep++) {
        for (int j = 0; j < count; j++) {
            // The starting side moves on with each repetition: with two sides the order is 0, 1,
            // then 1, 0. A slow drift of the machine's speed thus falls on both instead of
            // favouring one.
            side *s = &sides[(j + rep) % count];
            // A failed side stays out while the others go on, so a broken baseline does not spoil
            // the rows of the remaining ones.
            if (s->error) continue;
            cpu_mark before = cpu_now();
            run_result r = s->run(s->ctx, s->n);
            cpu_mark after = cpu_now();
            if (r.error) {
                s->error = r.error;
                continue;
            }
            record_run(s, r, before, after, true);
            // Keeps the lowest count of all runs. The first run must replace the 1 set above, or
            // no higher count could ever be recorded.
            if (rep == 0 || r.threads_ran < s->threads_ran) s->threads_ran = r.threads_ran;
            // Builds the mean by adding each run's share; the first share replaces the -1 marker
            // instead of being added to it.
            if (r.handoffs >= 0) s->handoffs = s->handoffs < 0 ? r.handoffs / g_reps
                                                               : s->handoffs + r.handoffs / g_reps;
            if (r.longest_wait_ns > s->longest_wait_ns) s->longest_wait_ns = r.longest_wait_ns;
        }
    }
    // Runs for the CPU figure alone, until each side's windows say enough
    // (cpu_windows_enough; or 20 s have gone on them); still rotating, so
    // that both sides see the same machine.
    LONGLONG extra_since = ticks();
    // The time is checked between rounds, so a round begun just before 20 s still runs to its end.
    for (int extra = 0; ticks_to_ns(ticks() - extra_since) < 20e9; extra++) {
        bool short_window = false;
        for (int j = 0; j < count; j++) {
            side *s = &sides[(j + extra) % count];
            // A side with enough CPU rests while the others catch up. When none is short, the loop
            // ends after a round without runs.
            if (s->error || cpu_windows_enough(s)) continue;
            short_window = true;
            cpu_mark before = cpu_now();
            run_result r = s->run(s->ctx, s->n);
            cpu_mark after = cpu_now();
            if (r.error) {
                s->error = r.error;
                continue;
            }
            record_run(s, r, before, after, false);
        }
        if (!short_window) break;
    }
    // A failed side may have no samples to take a median of; emit_row checks its error before
    // using any statistics.
    for (int i = 0; i < count; i++)
        if (!sides[i].error) side_stats(&sides[i]);
    for (int i = 1; i < count; i++) emit_row(id, param, &sides[0], &sides[i], g_reps);
    case_end();
}

// Builds a result with every optional figure marked as absent: -1 for a value not reported, and a
// CPU window of 0 to ask record_run for its own. The run functions need to fill in only what they
// measure.
run_result done(LONGLONG t0, LONGLONG t1, double ops, int error) {
    run_result r;
    r.ns = ticks_to_ns(t1 - t0);
    r.ops = ops;
    r.error = error;
    r.threads_ran = 1;
    r.handoffs = -1;
    r.longest_wait_ns = -1;
    r.cpu_ns = r.server_ns = -1;
    r.cpu_window_ns = 0;
    r.fairness = -1;
    r.work = -1;
    return r;
}
// ------------------------------------------------------- the worker team

struct team_slot {
    // A thread entry takes a single pointer, so team and index travel together.
    team *t;
    int index;
};

// One slot per worker, shared by all teams: two teams must not run at the same time, or the second
// would overwrite slots the first one's workers may still have to read.
static team_slot g_slots[MAX_TEAM];

// The exchange lets only the first caller store its code, so the row names the first failure and
// not one that followed from it.
void team_fail(team *t, int error) {
    if (InterlockedCompareExchange(&t->failed, 1, 0) == 0) t->error = error;
}

// A worker starts in two stages. It sleeps on the event until all are ready, then spins on go, so
// that the time the system takes to wake the threads falls before the clock starts.
static unsigned __stdcall team_entry(void *arg) {
    team_slot *slot = (team_slot *)arg;
    team *t = slot->t;
    if (t->warm) t->warm(t, slot->index);
    // Counted after warm, so that per-thread preparation is over before the gate opens and stays
    // out of the timing.
    InterlockedIncrement(&t->ready);
    if (WaitForSingleObject(t->gate, 30000) != WAIT_OBJECT_0) {
        team_fail(t, -3);
        return 0;
    }
    InterlockedIncrement(&t->arrived);
    DWORD since = GetTickCount();
    for (unsigned spins = 0; !t->go; spins++) {
        __builtin_ia32_pause();
        // Every 1024 spins the worker looks for a failure or a timeout and yields. With fewer
        // processors than workers, the spinning threads could otherwise hold off the one that has
        // to set go.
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
    // The last worker takes the closing CPU mark itself: read after the joins, it would include
    // thread exit and the main thread's waits.
    if (InterlockedIncrement(&t->finished) == t->started_count) t->finished_cpu = cpu_now();
    return 0;
}

// Runs work on count threads and returns one result: start, wait for ready, open the gate, wait
// for arrived, set go, join, then work out the times. The team's fields are reset each time, so
// one team can serve many runs, one after another.
run_result team_run(team *t, int count, work_fn work, void *ctx, long n, double ops,
                    work_fn warm) {
    run_result r = done(0, 0, ops, 0);
    r.threads_ran = 0;
    t->count = count;
    t->warm = warm;
    t->work = work;
    t->ctx = ctx;
    t->n = n;
    // Must be cleared before the first thread starts, since the workers count on these fields at
    // once.
    t->ready = t->arrived = t->go = t->failed = 0;
    t->lead_start = t->lead_end = 0;
    t->lead_cpu = 0;
    t->finished = 0;
    t->started_count = count;
    // 0 means that no worker has taken the closing mark.
    t->finished_cpu.at = 0;
    t->ops = ops;
    t->error = 0;
    // Manual reset, so that a single SetEvent releases all workers and also those that reach the
    // wait later.
    t->gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int started = 0;
    for (; started < count; started++) {
        g_slots[started].t = t;
        g_slots[started].index = started;
        t->started[started] = t->ended[started] = 0;
        // The flag makes 64 KiB the reserved stack size; without it the number would be the
        // initial commit.
        t->threads[started] = (HANDLE)_beginthreadex(nullptr, 65536, team_entry, &g_slots[started],
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!t->threads[started]) break;
    }
    // The workers already running must still be released and joined, so the function goes on.
    // started_count is lowered to the threads that exist.
    if (started < count) {
        t->started_count = started;
        team_fail(t, -4);
    }
    DWORD since = GetTickCount();
    while (t->ready < started && GetTickCount() - since < 30000) Sleep(1);
    SetEvent(t->gate);
    while (t->arrived < started && !t->failed && GetTickCount() - since < 30000) SwitchToThread();
    // Taken just before go is set, with the arrived workers already spinning.
    LONGLONG t0 = ticks();
    t->go = 1;
    // CPU is read once the workers run: read before the gate opens, it would
    // count the workers that spin on it while the reading takes its time.
    cpu_mark cpu_start = cpu_now();
    for (int i = 0; i < started; i++) {
        // All joins share one limit of 60 s, counted from since. After 61 s the subtraction wraps
        // to -1000 when read as signed, which the next line catches before it could serve as a
        // huge timeout.
        DWORD left = 60000 - (GetTickCount() - since);
        if ((LONG)left <= 0 || WaitForSingleObject(t->threads[i], left) != WAIT_OBJECT_0) {
            fprintf(stderr, "bench: a worker did not finish in time\n");
            fflush(stderr);
            fflush(g_csv);
            // Returning is no option: the stuck worker still uses the team, which the next run
            // would reset under it.
            TerminateProcess(GetCurrentProcess(), 3);
        }
        CloseHandle(t->threads[i]);
    }
    CloseHandle(t->gate);
    // Picks the tightest window there is: the marks set by the case itself, else the one ending
    // with the last worker, else one ending now, for when a worker left early and the finished
    // count fell short.
    if (t->lead_cpu)
        cpu_between(&r, t->lead_cpu_start, t->lead_cpu_end);
    else if (t->finished_cpu.at)
        cpu_between(&r, cpu_start, t->finished_cpu);
    else
        cpu_between(&r, cpu_start, cpu_now());
    // Starting last_end at t0 gives a time of 0, not a negative one, if no worker recorded an end.
    LONGLONG first_end = 0, last_end = t0;
    for (int i = 0; i < started; i++) {
        if (t->ended[i] > last_end) last_end = t->ended[i];
        if (!first_end || t->ended[i] < first_end) first_end = t->ended[i];
    }
    int together = 0;
    // A worker counts as running together with the others if it began before the first one ended.
    // With starts at 10 and 110 and ends at 100 and 120, the second came too late and the result
    // is 1.
    for (int i = 0; i < started; i++)
        if (t->started[i] && t->started[i] < first_end) together++;
    r.threads_ran = together;
    // A case that sets lead_end is timed by its own two readings; otherwise the time runs from go
    // to the end of the last worker.
    if (t->lead_end)
        r.ns = ticks_to_ns(t->lead_end - t->lead_start);
    else
        r.ns = ticks_to_ns(last_end - t0);
    // Taken from the team and not from the parameter, so a count that the work function stored
    // there is the one used.
    r.ops = t->ops;
    r.error = t->error;
    return r;
}

team g_team;

// ------------------------------------------------------------ sides

const char *goal_of(const char *several, const char *one) { return g_one_processor ? one : several; }

// Picks by the processors usable: one, two, or more than two.
const char *goal_of(const char *all, const char *two, const char *one) {
    return g_usable == 1 ? one : g_usable == 2 ? two : all;
}

// The zeroed fields matter: a null or 0 goal means "none" to emit_row, so a side made here carries
// a wall-time goal at most until the caller adds others.
side mk(const char *label, run_fn run, void *ctx, const char *goal, const char *note) {
    side s;
    memset(&s, 0, sizeof s);
    s.label = label;
    s.run = run;
    s.ctx = ctx;
    s.goal = goal;
    s.note = note;
    return s;
}

// A null wall goal selects the default one; the CPU goal is the same in either case.
side mk_twin(const char *label, run_fn run, void *ctx, const char *wall, const char *note) {
    side s = mk(label, run, ctx, wall ? wall : WAIT_WALL_GOAL, note);
    s.cpu_goal = WAIT_CPU_GOAL;
    return s;
}

// A run that fails at once, with the error code carried in ctx. calibrate stops at it, and the
// case still gets a row that names the error.
run_result failing(void *ctx, long) { return done(0, 0, 1, (int)(size_t)ctx); }

// ================================================================== main

static void machine_line() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD_PTR process_mask = 0, system_mask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
    int usable = 0;
    // Each step clears the lowest set bit, so the loop runs once per processor: 1011 in binary
    // gives 3.
    for (DWORD_PTR m = process_mask; m; m &= m - 1) usable++;
    typedef const char *(CDECL * version_fn)(void);
    // Only Wine's ntdll exports this function; on Windows the pointer is null and the version is
    // given as "none".
    version_fn wine_version =
        (version_fn)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version");
    SYSTEMTIME now;
    GetSystemTime(&now);
    char date[32];
    snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond);
    const char *wine = wine_version ? wine_version() : "none";
    fprintf(g_csv, "# zelk benchmark: ns per operation, ratio = zelk / baseline (lower is better)\n");
    // A trial reading, to state in the output whether the server's CPU can be measured at all.
    bool server = server_cpu_ns() >= 0;
    fprintf(g_csv, "machine,cores,usable_cores,wine,date,reps,target_ms,target_mt_ms,target_slow_ms,"
                   "server_cpu\n");
    fprintf(g_csv, "machine,%lu,%d,%s,%s,%d,%.0f,%.0f,%.0f,%s\n", info.dwNumberOfProcessors, usable,
            wine, date, g_reps, g_target_ms, g_target_mt_ms, g_target_slow_ms,
            server ? "measured" : "unknown");
    // Columns 1-19 as before; CPU (ns per operation, process and wine server),
    // fairness and compute work follow.
    fprintf(g_csv, "result,case,param,zelk,baseline,threads,reps,zelk_n,base_n,zelk_ns,zelk_min,"
                   "zelk_max,base_ns,base_min,base_max,ratio,goal,status,note,zelk_cpu_ns,"
                   "base_cpu_ns,zelk_server_ns,base_server_ns,cpu_ratio,cpu_goal,zelk_fairness,"
                   "base_fairness,zelk_work,base_work,fair_goal,work_goal,cpu_window_s\n");
    fflush(g_csv);
    fprintf(stderr, "zelk bench: %lu cores (%d usable), wine %s, %s, %d repetitions, wine server CPU %s\n",
            info.dwNumberOfProcessors, usable, wine, date, g_reps,
            server ? "measured" : "not measured (no --server-pid)");
    fprintf(stderr, "%-24s %-5s %-33s cpu/op    | %-40s %-33s cpu/op       | %s\n", "case", "param",
            "zelk median [min..max]", "baseline", "median [min..max]",
            "ratio cpu ratio  goal status");
}

static void usage() {
    fprintf(stderr,
            "usage: zelk_bench [--quick] [--cpus N] [--server-pid PID] [--reps N] [--filter TEXT]\n"
            "                  [--csv FILE]\n"
            "  --quick        5 repetitions of shorter runs (a smoke test)\n"
            "  --cpus N       the pass of a process restricted to N processors (start it under\n"
            "                 taskset, with a wine server started inside the same set); its\n"
            "                 rows are named Ncpu.<case>\n"
            "  --one-processor  the same as --cpus 1\n"
            "  --server-pid PID  the wine server's Linux pid: its CPU time is read from\n"
            "                 /proc/PID/stat around every window and shown apart\n"
            "  --reps N       repetitions per side (default 11, at most %d)\n"
            "  --filter TEXT  run only the cases whose name contains TEXT\n"
            "  --csv FILE     write the results to FILE instead of stdout\n",
            MAX_REPS);
}

// The order of the steps matters: options, output file, clock factors, watchdog, processor count,
// header, cases. Each case needs all that comes before it. Returns 0, 1 if a row failed, or 2 if
// the run could not start.
int main(int argc, char **argv) {
    const char *csv_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            // Options apply in the order given: --reps 9 after --quick yields 9 repetitions,
            // before it 5.
            g_reps = 5;
            g_target_ms = 4;
            g_target_mt_ms = 10;
            g_target_slow_ms = 20;
            g_cpu_window_ns = 0;
        } else if (!strcmp(argv[i], "--one-processor")) {
            g_pass_cpus = 1;
        } else if (!strcmp(argv[i], "--cpus") && i + 1 < argc) {
            g_pass_cpus = atoi(argv[++i]);
            if (g_pass_cpus < 1) {
                usage();
                return 2;
            }
        } else if (!strcmp(argv[i], "--server-pid") && i + 1 < argc) {
            g_server_pid = strtoul(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
            g_reps = atoi(argv[++i]);
            // MAX_REPS is the size of the copy that median_of sorts, and the median needs at least
            // one value.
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
        // Text mode would write each newline as CR LF; a file opened with "wb" and stdout then
        // give the same bytes.
        _setmode(_fileno(stdout), _O_BINARY);
        g_csv = stdout;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ns_per_tick = 1e9 / (double)frequency.QuadPart;
    {
        // The cycle readings sit inside the clock readings, and the sleep is long enough for the
        // gap between them not to matter. If 50 ms pass in 150 million cycles, a cycle is 0.333
        // ns.
        LONGLONG t0 = ticks();
        unsigned long long c0 = cycles();
        Sleep(50);
        unsigned long long c1 = cycles();
        LONGLONG t1 = ticks();
        g_ns_per_cycle = ticks_to_ns(t1 - t0) / (double)(c1 - c0);
    }

    // 15 minutes for the whole run. Set before the thread is created, as the watchdog compares
    // against it from its first check.
    g_run_deadline_ms = GetTickCount() + 900000;
    HANDLE watchdog = (HANDLE)_beginthreadex(nullptr, 65536, watchdog_main, nullptr,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!watchdog) {
        fprintf(stderr, "bench: cannot start the watchdog\n");
        return 2;
    }
    {
        DWORD_PTR process_mask = 0, system_mask = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
        g_usable = 0;
        for (DWORD_PTR m = process_mask; m; m &= m - 1) g_usable++;
        // The mask stays 0 if it cannot be read; the goals still need a count of at least 1.
        if (g_usable < 1) g_usable = 1;
        g_one_processor = g_usable == 1;
        // The library reads the affinity when it attaches, before main runs:
        // the restriction has to come from outside (taskset).
        if (g_pass_cpus && g_usable != g_pass_cpus) {
            fprintf(stderr, "bench: --cpus %d needs a process restricted to %d processors "
                            "(taskset); this one may use %d\n", g_pass_cpus, g_pass_cpus, g_usable);
            return 2;
        }
    }
    machine_line();

    bench_case_mutexes();
    bench_case_spin();
    bench_case_once();
    bench_case_getspecific();
    bench_case_sem();
    bench_case_create_join();
    bench_case_key_destructors();
    bench_case_contended();
    bench_case_spin_contended();
    bench_case_pingpong();
    bench_case_broadcast();
    bench_case_pool();
    bench_case_slow_producer();
    bench_case_pingpong_compute();
    bench_case_rwlock();
    bench_case_barrier();
    bench_case_sem_pingpong();

    fflush(g_csv);
    if (csv_path) fclose(g_csv);
    if (g_failures) fprintf(stderr, "bench: %d rows failed (see the notes)\n", g_failures);
    fflush(stderr);
    // Missed goals and n/a rows leave the status at 0: only rows that could not be measured make
    // the run fail.
    return g_failures ? 1 : 0;
}
