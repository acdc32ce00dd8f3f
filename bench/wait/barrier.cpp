// Barrier cycle next to EnterSynchronizationBarrier where the system has it
// (looked up at run time) and a Win32 barrier built from one event pair.
#include "../harness.h"

// ---- barrier cycle

struct zelk_bar {
    pthread_barrier_t b;
    int init(unsigned count) { return pthread_barrier_init(&b, nullptr, count); }
    void fini() { pthread_barrier_destroy(&b); }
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
            InterlockedExchange(&remaining, count);
            ResetEvent(events[p ^ 1]);
            InterlockedExchange(&phase, p ^ 1);
            SetEvent(events[p]);
            return 1;
        }
        return WaitForSingleObject(events[p], 30000) == WAIT_OBJECT_0 ? 0 : -ETIMEDOUT;
    }
};

// The system's own barrier (Windows 8 and later). Its declarations need a newer
// API level than the rest of the program, so the record is an opaque block of
// the size of SYNCHRONIZATION_BARRIER and the calls are looked up.
struct sys_barrier_block {
    alignas(8) unsigned char bytes[64];
};
typedef BOOL(WINAPI *init_barrier_fn)(sys_barrier_block *, LONG, LONG);
typedef BOOL(WINAPI *enter_barrier_fn)(sys_barrier_block *, DWORD);
typedef BOOL(WINAPI *delete_barrier_fn)(sys_barrier_block *);
static init_barrier_fn g_init_barrier;
static enter_barrier_fn g_enter_barrier;
static delete_barrier_fn g_delete_barrier;

static bool sys_barrier_present() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel) return false;
    g_init_barrier = (init_barrier_fn)(void *)GetProcAddress(kernel, "InitializeSynchronizationBarrier");
    g_enter_barrier = (enter_barrier_fn)(void *)GetProcAddress(kernel, "EnterSynchronizationBarrier");
    g_delete_barrier = (delete_barrier_fn)(void *)GetProcAddress(kernel, "DeleteSynchronizationBarrier");
    return g_init_barrier && g_enter_barrier && g_delete_barrier;
}

struct sys_bar {
    sys_barrier_block b;
    int init(unsigned n) { return g_init_barrier(&b, (LONG)n, -1) ? 0 : -1; }
    void fini() { g_delete_barrier(&b); }
    // TRUE in exactly one thread of each cycle, like the serial thread.
    int wait() { return g_enter_barrier(&b, 0) ? 1 : 0; }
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
    int rc = c->bar.init(BARRIER_THREADS);
    if (rc) return done(0, 0, 1, rc);
    run_result r = team_run(&g_team, BARRIER_THREADS, barrier_work<B>, c, n, (double)n);
    c->bar.fini();
    if (!r.error && c->serial != n) r.error = -5;  // one serial thread per cycle
    return r;
}

void bench_case_barrier() {
    if (!selected("barrier")) return;
    static barrier_ctx<zelk_bar> z;
    static barrier_ctx<win_bar> w;
    static barrier_ctx<sys_bar> sys;
    bool present = sys_barrier_present();
    side s[3] = {
        mk("pthread_barrier_wait", run_barrier<zelk_bar>, &z),
        mk_twin("Win32 barrier from one event pair", run_barrier<win_bar>, &w, nullptr,
                present ? "kernel objects: the Win32 side's CPU is mostly the wine server's"
                        : "kernel objects: the Win32 side's CPU is mostly the wine server's; "
                          "EnterSynchronizationBarrier absent on this system"),
        mk_twin("EnterSynchronizationBarrier", run_barrier<sys_bar>, &sys),
    };
    measure("barrier", "4", s, present ? 3 : 2, g_target_mt_ms, 1L << 20);
}
