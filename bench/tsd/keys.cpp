// Thread-specific values: pthread_getspecific next to a careful TlsGetValue,
// and thread end with keys whose values have destructors.
#include "../harness.h"

// ---- thread-specific value

struct key_ctx {
    // Both the key and the slot hold the same pointer, value. They are set by the thread that runs
    // bench_case_getspecific, and thread-specific values are visible only to the thread that set
    // them, so the reads have to happen on that thread.
    pthread_key_t key;
    DWORD slot;
    void *value;
};

static run_result z_getspecific(void *ctx, long n) {
    key_ctx *k = (key_ctx *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // Comparing on every pass checks the result and also keeps it in use, so the read cannot
        // be optimised away.
        if (pthread_getspecific(k->key) != k->value) {
            error = ENOSYS;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// A plain TlsGetValue: what a program that keeps no last-error value pays,
// and the limit of any slot read.
static run_result w_tls_get_plain(void *ctx, long n) {
    key_ctx *k = (key_ctx *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        if (TlsGetValue(k->slot) != k->value) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

// What a careful caller of TlsGetValue writes: the read must not disturb either
// last-error value of the thread, as pthread_getspecific must not.
static run_result w_tls_get(void *ctx, long n) {
    key_ctx *k = (key_ctx *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // Both values are saved first because a successful TlsGetValue sets the last error to
        // zero. SetLastError is the final call of the restore, so nothing after it can alter the
        // value.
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

// ---- thread end with keys holding values that have destructors

constexpr int MAX_KEYS = 100;

// The arrays are filled once, and count says how many leading entries a thread uses. It changes
// between measurements, not during one.
struct keys_ctx {
    int count;
    pthread_key_t keys[MAX_KEYS];
    DWORD slots[MAX_KEYS];
};

static volatile LONG g_destructed;

// Each stored value is 1, so adding the values counts the clean-ups. A null value would not do:
// pthread destructors run only for non-null values.
static void key_destructor(void *value) { InterlockedExchangeAdd(&g_destructed, (LONG)(size_t)value); }

static void *z_keys_body(void *arg) {
    keys_ctx *k = (keys_ctx *)arg;
    for (int i = 0; i < k->count; i++)
        if (pthread_setspecific(k->keys[i], (void *)1)) return nullptr;
    // Returning the context means every key was set. A failed set returns null, which the joiner
    // turns into -1.
    return arg;
}

// The Win32 equivalent: the thread sets its slots and, before it returns, runs
// each value's clean-up itself.
static unsigned __stdcall w_keys_body(void *arg) {
    keys_ctx *k = (keys_ctx *)arg;
    for (int i = 0; i < k->count; i++)
        if (!TlsSetValue(k->slots[i], (void *)1)) return 0;
    // Each slot is cleared before its clean-up runs, the order in which pthread thread end treats
    // a key and its destructor.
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
    // The total is per run, so it must start from zero each time.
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
    // With 1000 threads and 10 keys the total must be 10000. The check follows the last join, when
    // every thread has finished its destructors, and comes after t1 so that it is not timed.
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
    // This is also how a failed TlsSetValue shows up: w_keys_body then returns before any
    // clean-up, its exit code is not read, and the total falls short.
    if (!error && g_destructed != (LONG)(n * k->count)) error = -2;
    return done(t0, t1, (double)n, error);
}

void bench_case_getspecific() {
    if (!selected("getspecific")) return;
    static key_ctx k;
    static int marker;
    k.value = &marker;
    // The first failing step leaves its code in rc and skips the rest. The pthread side is then
    // replaced by failing, which gets the code as its context pointer, and the Win32 sides are
    // still measured.
    int rc = pthread_key_create(&k.key, nullptr);
    if (rc == 0) rc = pthread_setspecific(k.key, k.value);
    if (rc == 0 && pthread_getspecific(k.key) != k.value) rc = ENOSYS;
    k.slot = TlsAlloc();
    TlsSetValue(k.slot, k.value);
    side s[3] = {
        rc ? mk("pthread_getspecific", failing, (void *)(size_t)rc)
           : mk("pthread_getspecific", z_getspecific, &k),
        mk("TlsGetValue alone (limit)", w_tls_get_plain, &k, "<=1.1"),
        mk("TlsGetValue + GetLastError/WSAGetLastError kept", w_tls_get, &k, nullptr,
           "what pthread_getspecific must also keep"),
    };
    measure("getspecific", "", s, 3, g_target_ms, 1L << 26);
    TlsFree(k.slot);
    if (rc == 0) pthread_key_delete(k.key);
}

void bench_case_key_destructors() {
    if (!selected("thread_end_keys")) return;
    static keys_ctx k;
    static const int counts[] = {1, 10, 100};
    int made = 0, rc = 0;
    // The break skips the increment, so made counts only the keys that exist. If the key at index
    // 40 fails, made is 40: the rows for 1 and 10 keys still run and the row for 100 reports the
    // error.
    for (; made < MAX_KEYS && rc == 0; made++) {
        rc = pthread_key_create(&k.keys[made], key_destructor);
        if (rc) break;
    }
    int slots = 0;
    for (; slots < MAX_KEYS; slots++) {
        k.slots[slots] = TlsAlloc();
        if (k.slots[slots] == TLS_OUT_OF_INDEXES) break;
    }
    // All the keys and slots made above stay allocated in every row, so the row for 1 ends threads
    // that set one value while up to 100 keys exist. The rows vary the values set, not the keys in
    // existence.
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
