// Thread create+join next to _beginthreadex, with 0, 100 and 1000 threads alive.
#include "../harness.h"

// ---- thread create + join

static volatile LONG g_thread_result;

// Returning the argument lets z_create_join check the joined value. The store to the global is the
// same work w_thread_body does, so the two sides differ only in how a thread is started and
// awaited.
static void *z_thread_body(void *arg) {
    g_thread_result = (LONG)(size_t)arg;
    return arg;
}

static unsigned __stdcall w_thread_body(void *arg) {
    g_thread_result = (LONG)(size_t)arg;
    return (unsigned)(size_t)arg;
}

static run_result z_create_join(void *, long n) {
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The argument is i + 1 rather than i, so it is never null: three iterations pass 1, 2 and
        // 3. As value starts out null, a join that delivers nothing fails the comparison and gives
        // -1.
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

// The Win32 side checks the value through g_thread_result instead of the exit code. The read comes
// after the wait has seen the thread end, so the thread's store is already visible.
static run_result w_create_join(void *, long n) {
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        HANDLE thread = (HANDLE)_beginthreadex(nullptr, 0, w_thread_body, (void *)(size_t)(i + 1),
                                               0, nullptr);
        // _beginthreadex returns 0 on failure. The wait is bounded at 30 seconds, so a thread that
        // hangs ends the run with an error.
        if (!thread || WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
            error = -1;
            break;
        }
        // The handle from _beginthreadex belongs to the caller. Closing it is part of the timed
        // cycle, as pthread_join also releases its thread.
        CloseHandle(thread);
        if (g_thread_result != (LONG)(i + 1)) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// Threads that stay alive while create+join is measured: zelk threads when the
// library can start them (they hold library records), Win32 threads otherwise.
constexpr int MAX_BACKGROUND = 1000;
static HANDLE g_background_release;
static pthread_t g_background_z[MAX_BACKGROUND];
static HANDLE g_background_w[MAX_BACKGROUND];
static int g_background_count;
static bool g_background_zelk;

static void *z_background_body(void *) {
    WaitForSingleObject(g_background_release, 120000);
    return nullptr;
}

static unsigned __stdcall w_background_body(void *) {
    WaitForSingleObject(g_background_release, 120000);
    return 0;
}

// Adds threads to those already alive: going from 100 to 1000 starts 900. The count rises only
// after a successful start, so the entries below it are valid for background_release even when
// this returns false.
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
            // With this flag 65536 is the reserved stack size; without it, it would be the initial
            // commit. A thousand such stacks reserve about 64 MB.
            g_background_w[i] = (HANDLE)_beginthreadex(nullptr, 65536, w_background_body, nullptr,
                                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (!g_background_w[i]) break;
        }
        g_background_count++;
    }
    if (have_attr) pthread_attr_destroy(&attr);
    return g_background_count == target;
}

static void background_release() {
    // The event must be set before the first join, or each join would sit until the body's own
    // 120-second wait ran out.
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

void bench_case_create_join() {
    if (!selected("create_join")) return;
    // Manual-reset and initially unsignalled, so that a single SetEvent lets out all the
    // background threads. It must exist before the first background_grow.
    g_background_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Probe whether the library starts threads at all.
    pthread_t probe;
    // The answer selects which of the two arrays holds the background threads, so it must not
    // change between the first background_grow and background_release.
    g_background_zelk = pthread_create(&probe, nullptr, z_thread_body, nullptr) == 0 &&
                        pthread_join(probe, nullptr) == 0;
    // The counts must ascend, because background_grow never ends threads: a smaller target after a
    // larger one would return false.
    static const int alive[] = {0, 100, 1000};
    for (int a : alive) {
        char param[16];
        snprintf(param, sizeof param, "%d", a);
        case_begin("create_join background", 60);
        // Falling short is not fatal. If only 640 of 1000 threads start, the row is labelled 640
        // and measured with those.
        if (!background_grow(a)) {
            fprintf(stderr, "bench: could only start %d of %d background threads\n",
                    g_background_count, a);
            snprintf(param, sizeof param, "%d", g_background_count);
        }
        case_end();
        side s[2] = {
            mk("pthread_create+pthread_join", z_create_join, nullptr),
            mk("_beginthreadex+WaitForSingleObject+CloseHandle", w_create_join, nullptr,
               a == 0 ? "<=1.05" : nullptr,
               g_background_zelk ? "others are zelk threads; thread start and end are mostly "
                                   "wine server work"
                                 : "others are Win32 threads; thread start and end are mostly "
                                   "wine server work"),
        };
        measure("create_join", param, s, 2, g_target_slow_ms, 1L << 16);
    }
    case_begin("create_join background release", 60);
    background_release();
    case_end();
}
