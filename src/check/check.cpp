/*
 * The checker of the checked build (zelk-checked.dll, libzelk-checked.a):
 * lock-order inversions, misuse of locks and waits, a watchdog for waits that
 * last too long, and a contention profile. Compiled only with ZELK_CHECKED;
 * the hooks of check.h feed it from the exported functions.
 *
 * What it keeps, all in static tables (the checker never allocates, so no
 * report can allocate while a lock is held, and the heap stays as the
 * program's calls leave it):
 *   threads   one slot per thread that has made a checked call, found from a
 *             TLS slot of the checker's own: the locks the thread holds, in
 *             the order it took them, and the lock or wait it is in
 *   objects   one record per object the program used, keyed by the address
 *             of its handle: kind, holder, waiters, where it was made and
 *             first locked, its contention; destroyed records stay (the
 *             quarantine) until ZELK_CHECK_QUARANTINE later destroys, so that
 *             a use after destroy is recognised
 *   edges     the lock-order graph: "A was held while B was taken", each edge
 *             with the call sites of both, and per object a list of the edges
 *             that leave it
 *
 * A thread's held list and its current wait are written only by that thread
 * (a foreign unlock of a normal mutex changes only the object's holder). The
 * object records are found without a lock; zelk_check_lock guards every
 * insertion, the graph, destroys and the reports' formatting. It is the
 * innermost lock of the process: nothing else is taken while it is held, and
 * a report is written only after it is released.
 */
#ifdef ZELK_CHECKED
#include "check/check.h"

#include "locks/mutex.h"
#include "wait/barrier.h"
#include "wait/cond.h"
#include "wait/named_sem.h"
#include "wait/sem.h"

namespace {

// The checker's atomic operations: the processor's instructions, not the
// platform layer's counted ones, so that a checked testing build counts
// only what the library does.
inline LONG zelk_check_exchange(LONG volatile *target, LONG exchange, LONG comparand) {
    return __sync_val_compare_and_swap(target, comparand, exchange);
}
inline void zelk_check_increment(LONG volatile *target) { (void)__sync_add_and_fetch(target, 1); }
inline void zelk_check_decrement(LONG volatile *target) { (void)__sync_sub_and_fetch(target, 1); }

// ------------------------------------------------------------- settings

constexpr int ZELK_CHECK_FRAMES_MAX = 8;
constexpr int ZELK_CHECK_OBJECTS = 8192;  // a power of two
constexpr int ZELK_CHECK_THREADS = 1024;
constexpr int ZELK_CHECK_HELD_MAX = 32;
constexpr int ZELK_CHECK_EDGES = 16384;
constexpr int ZELK_CHECK_EDGE_INDEX = 2 * ZELK_CHECK_EDGES;  // a power of two
constexpr int ZELK_CHECK_QUARANTINE = 1024;
constexpr int ZELK_CHECK_TOP_CALLERS = 3;
// A lock that took longer than this was contended (about 2-5 microseconds).
constexpr unsigned long long ZELK_CHECK_CONTENDED_CYCLES = 10000;

struct zelk_check_settings {
    bool enabled = true;
    int profile = 0;             // objects listed at exit; 0: no profile
    DWORD watchdog_ms = 10000;   // 0: no watchdog
    int frames = 4;              // call-site depth
};
zelk_check_settings zelk_checking;

// ---------------------------------------------------------------- records

struct zelk_check_site {
    void *frames[ZELK_CHECK_FRAMES_MAX];
    int count;
};

struct zelk_check_held {
    int object;
    int side;
    void *caller;  // the return address of the call that took it
};

enum zelk_check_op : int { ZELK_CHECK_OP_NONE, ZELK_CHECK_OP_LOCK, ZELK_CHECK_OP_WAIT };

struct zelk_check_thread {
    volatile LONG thread_id;  // 0: a free slot
    zelk_thread_t *record;    // the library's record, once the thread has one
    int held_count;
    zelk_check_held held[ZELK_CHECK_HELD_MAX];
    // The call in progress, between a before and an after hook. A call that
    // never reaches its after hook (cancelled in a condition wait) is settled
    // by the thread's next hook or its end.
    int op;
    int op_object;
    int op_side;
    int op_how;
    void *op_caller;
    unsigned long long op_started;
    zelk_check_held op_released;  // the condition wait's mutex, given up for the wait
    bool op_released_valid;
    // What the watchdog reads: the object waited for (index + 1, 0: none),
    // and the serial of the wait, so that each wait is reported once.
    volatile LONG waiting;
    volatile LONG wait_serial;
    LONG reported_serial;
    // The watchdog's own: the wait it saw last and when it first saw it.
    LONG watched_serial;
    unsigned long long watched_since;
};

enum zelk_check_state : LONG { ZELK_CHECK_LIVE = 1, ZELK_CHECK_DESTROYED = 2 };
constexpr LONG ZELK_CHECK_HOLDER_ENDED = -1;

struct zelk_check_object {
    void *volatile handle;  // the key; null: never used; zelk_check_tomb: free again
    int kind;
    volatile LONG state;
    void *record;           // destroyed: what the handle held
    int mutex_kind;         // mutexes: PTHREAD_MUTEX_NORMAL, _RECURSIVE or _ERRORCHECK
    bool robust;
    bool use_reported;
    volatile LONG first_locked_taken;
    zelk_check_site created;
    zelk_check_site first_locked;
    zelk_check_site destroyed_at;
    volatile LONG holder;   // thread slot + 1 of the exclusive holder; 0: none
    volatile LONG readers;
    volatile LONG waiters;
    void *bound_mutex;      // condition variables: the mutex of the current waiters
    int first_edge;         // index of the first edge that leaves it, -1: none
    int edges;              // live edges that touch it
    int visit;              // the graph search's mark
    int parent_edge;        // the graph search's way back
    // The contention profile (zelk_check_lock).
    LONG contended;
    unsigned long long wait_total;
    unsigned long long wait_longest;
    void *top_callers[ZELK_CHECK_TOP_CALLERS];
    LONG top_counts[ZELK_CHECK_TOP_CALLERS];
};

struct zelk_check_edge {
    int from;                 // -1: dropped
    int to;
    int next;                 // the next edge that leaves `from`
    int from_side;
    int to_side;
    DWORD thread_id;
    char thread_name[ZELK_THREAD_NAME_MAX];
    void *from_caller;        // where `from` was taken
    zelk_check_site to_site;  // where `to` was taken while `from` was held
};

char zelk_check_tomb_byte;
void *const zelk_check_tomb = &zelk_check_tomb_byte;

zelk_check_thread zelk_check_threads[ZELK_CHECK_THREADS];
zelk_check_object zelk_check_objects[ZELK_CHECK_OBJECTS];
zelk_check_edge zelk_check_edges[ZELK_CHECK_EDGES];
int zelk_check_edge_index[ZELK_CHECK_EDGE_INDEX];  // edge + 1; 0: empty; -1: dropped
int zelk_check_edge_count;
int zelk_check_quarantine[ZELK_CHECK_QUARANTINE];  // object indexes, oldest first from the head
int zelk_check_quarantine_head;
int zelk_check_quarantine_length;
int zelk_check_visit_mark;
int zelk_check_search_stack[ZELK_CHECK_OBJECTS];
bool zelk_check_graph_full_reported;

CRITICAL_SECTION zelk_check_lock;
DWORD zelk_check_tls = TLS_OUT_OF_INDEXES;
volatile LONG zelk_check_ready;
volatile LONG zelk_check_watchdog_started;
volatile DWORD zelk_check_watchdog_id;
LARGE_INTEGER zelk_check_qpc_start;
unsigned long long zelk_check_tsc_start;

const char *const zelk_check_kind_names[] = {"mutex",              "rwlock",  "spin lock",
                                             "condition variable", "barrier", "semaphore"};

// ------------------------------------------------------------ the library

#ifdef ZELK_STATIC
// The static library's code lies between these two (CMakeLists.txt moves it
// into .text$zelkm, which the linker sorts between .text$zelka and .text$zelkz).
extern "C" __attribute__((section(".text$zelka"), noinline, used)) void zelk_check_code_begin() {
    __asm__ volatile("");
}
extern "C" __attribute__((section(".text$zelkz"), noinline, used)) void zelk_check_code_end() {
    __asm__ volatile("");
}
inline bool zelk_check_from_library(void *caller) {
    return reinterpret_cast<char *>(caller) >= reinterpret_cast<char *>(&zelk_check_code_begin) &&
           reinterpret_cast<char *>(caller) < reinterpret_cast<char *>(&zelk_check_code_end);
}
#else
extern "C" IMAGE_DOS_HEADER __ImageBase;
char *zelk_check_image_end;
inline bool zelk_check_from_library(void *caller) {
    return reinterpret_cast<char *>(caller) >= reinterpret_cast<char *>(&__ImageBase) &&
           reinterpret_cast<char *>(caller) < zelk_check_image_end;
}
#endif

inline bool zelk_check_is_initializer(void *value) {
    return reinterpret_cast<size_t>(value) >= static_cast<size_t>(-3);
}

// ------------------------------------------------------------ the writer

// A report under construction, on the reporting thread's stack.
struct zelk_check_text {
    char bytes[4096];
    int length;
};

void zelk_check_put(zelk_check_text *text, const char *part) {
    while (*part && text->length < static_cast<int>(sizeof text->bytes) - 2)
        text->bytes[text->length++] = *part++;
}
void zelk_check_put_hex(zelk_check_text *text, uintptr_t value) {
    char digits[2 + 2 * sizeof(uintptr_t) + 1];
    int at = sizeof digits - 1;
    digits[at] = 0;
    do {
        digits[--at] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    zelk_check_put(text, digits + at);
}
void zelk_check_put_number(zelk_check_text *text, unsigned long long value) {
    char digits[24];
    int at = sizeof digits - 1;
    digits[at] = 0;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    zelk_check_put(text, digits + at);
}
void zelk_check_put_address(zelk_check_text *text, const void *address) {
    zelk_check_put_hex(text, reinterpret_cast<uintptr_t>(address));
}

// module+0xoffset: the offset from the module's base, which addr2line reads
// after adding the module's image base (docs/checked.md).
void zelk_check_put_code(zelk_check_text *text, void *address) {
    HMODULE module = zelk_os_check_module_of(address);
    if (!module) {
        zelk_check_put_address(text, address);
        return;
    }
    char path[MAX_PATH];
    DWORD length = zelk_os_check_GetModuleFileNameA(module, path, sizeof path);
    const char *name = "?";
    if (length > 0 && length < sizeof path) {
        name = path;
        for (const char *at = path; *at; ++at)
            if (*at == '\\' || *at == '/') name = at + 1;
    }
    zelk_check_put(text, name);
    zelk_check_put(text, "+");
    zelk_check_put_hex(text, reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module));
}

void zelk_check_put_site(zelk_check_text *text, const zelk_check_site *site) {
    if (site->count == 0) zelk_check_put(text, "(unknown)");
    for (int frame = 0; frame < site->count; ++frame) {
        if (frame) zelk_check_put(text, " ");
        zelk_check_put_code(text, site->frames[frame]);
    }
}

// A thread by its name, else its Windows id.
void zelk_check_put_thread_named(zelk_check_text *text, DWORD thread_id, const char *name) {
    zelk_check_put(text, "thread ");
    if (name && name[0]) {
        zelk_check_put(text, "\"");
        zelk_check_put(text, name);
        zelk_check_put(text, "\"");
    } else {
        zelk_check_put_number(text, thread_id);
    }
}

// Copies a thread's name out of its library record (written under its
// thread_lock; a report reads it without, and keeps the copy terminated).
void zelk_check_name_of(const zelk_check_thread *thread, char name[ZELK_THREAD_NAME_MAX]) {
    name[0] = 0;
    zelk_thread_t *record = thread->record;
    if (!record) return;
    for (int at = 0; at < ZELK_THREAD_NAME_MAX - 1; ++at) {
        name[at] = record->name[at];
        if (!name[at]) return;
    }
    name[ZELK_THREAD_NAME_MAX - 1] = 0;
}

void zelk_check_put_thread(zelk_check_text *text, const zelk_check_thread *thread) {
    char name[ZELK_THREAD_NAME_MAX];
    zelk_check_name_of(thread, name);
    zelk_check_put_thread_named(text, thread->thread_id, name);
}

void zelk_check_put_object(zelk_check_text *text, const zelk_check_object *object) {
    zelk_check_put(text, zelk_check_kind_names[object->kind]);
    zelk_check_put(text, " ");
    zelk_check_put_address(text, object->handle);
}

void zelk_check_put_side(zelk_check_text *text, const zelk_check_object *object, int side) {
    zelk_check_put_object(text, object);
    if (object->kind == ZELK_CHECK_RWLOCK)
        zelk_check_put(text, side == ZELK_CHECK_READ ? " (read)" : " (write)");
}

void zelk_check_begin(zelk_check_text *text, const char *what) {
    text->length = 0;
    zelk_check_put(text, "zelk-checked: ");
    zelk_check_put(text, what);
}
void zelk_check_line(zelk_check_text *text) { zelk_check_put(text, "\n  "); }

// Writes a finished report to standard error and to the debugger. Never
// called with zelk_check_lock held.
void zelk_check_emit(zelk_check_text *text) {
    if (text->length > 0 && text->bytes[text->length - 1] != '\n') text->bytes[text->length++] = '\n';
    text->bytes[text->length] = 0;
    DWORD error = GetLastError();
    HANDLE standard_error = zelk_os_check_standard_error();
    if (standard_error && standard_error != INVALID_HANDLE_VALUE)
        (void)zelk_os_check_WriteFile(standard_error, text->bytes, static_cast<DWORD>(text->length));
    zelk_os_check_OutputDebugStringA(text->bytes);
    SetLastError(error);
}

// The call site: the caller's own return address first, then the frames
// above it, as deep as the settings say.
void zelk_check_capture(zelk_check_site *site, void *caller) {
    void *frames[ZELK_CHECK_FRAMES_MAX + 16];
    USHORT got = zelk_os_check_RtlCaptureStackBackTrace(1, ZELK_CHECK_FRAMES_MAX + 16, frames);
    int first = 0;
    while (first < got && frames[first] != caller) ++first;
    site->count = 0;
    if (first == got) {
        site->frames[site->count++] = caller;
        return;
    }
    for (int at = first; at < got && site->count < zelk_checking.frames; ++at)
        site->frames[site->count++] = frames[at];
}

// --------------------------------------------------------------- threads

zelk_check_thread *zelk_check_thread_find() {
    return static_cast<zelk_check_thread *>(zelk_os_check_TlsGetValue(zelk_check_tls));
}

// The caller's slot, taken on its first checked call; null when every slot is
// in use (the thread then goes unchecked).
zelk_check_thread *zelk_check_self() {
    zelk_check_thread *thread = zelk_check_thread_find();
    if (!thread) {
        LONG own_id = static_cast<LONG>(zelk_os_check_GetCurrentThreadId());
        for (int slot = 0; slot < ZELK_CHECK_THREADS; ++slot) {
            if (zelk_check_threads[slot].thread_id != 0) continue;
            if (zelk_check_exchange(&zelk_check_threads[slot].thread_id, own_id, 0) != 0) continue;
            thread = &zelk_check_threads[slot];
            thread->held_count = 0;
            thread->op = ZELK_CHECK_OP_NONE;
            thread->waiting = 0;
            thread->reported_serial = thread->wait_serial;
            (void)zelk_os_check_TlsSetValue(zelk_check_tls, thread);
            break;
        }
        if (!thread) return nullptr;
    }
    if (zelk_self_key)
        thread->record = static_cast<zelk_thread_t *>(zelk_os_check_TlsGetValue(zelk_self_key->slot));
    return thread;
}

inline LONG zelk_check_slot_of(const zelk_check_thread *thread) {
    return static_cast<LONG>(thread - zelk_check_threads) + 1;
}

// ---------------------------------------------------------------- objects

inline unsigned zelk_check_hash(const void *handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    value ^= value >> 15;
    value *= 0x9E3779B1u;
    return static_cast<unsigned>(value ^ (value >> 13));
}

// The object of a handle, found without a lock; -1 when it has none.
int zelk_check_find(const void *handle) {
    unsigned at = zelk_check_hash(handle) & (ZELK_CHECK_OBJECTS - 1);
    for (int probe = 0; probe < ZELK_CHECK_OBJECTS; ++probe) {
        void *key = zelk_check_objects[at].handle;
        if (key == handle) return static_cast<int>(at);
        if (key == nullptr) return -1;
        at = (at + 1) & (ZELK_CHECK_OBJECTS - 1);
    }
    return -1;
}

void zelk_check_drop_edges(int object);

// Fresh state for an object record; zelk_check_lock held.
void zelk_check_reset(zelk_check_object *object, int kind) {
    void *handle = object->handle;
    int index = static_cast<int>(object - zelk_check_objects);
    if (object->edges > 0) zelk_check_drop_edges(index);
    memset(object, 0, sizeof *object);
    object->handle = handle;
    object->kind = kind;
    object->state = ZELK_CHECK_LIVE;
    object->first_edge = -1;
}

// The object of a handle, made when it has none; -1 when the table is full.
int zelk_check_object_of(int kind, void *handle) {
    int found = zelk_check_find(handle);
    if (found >= 0) return found;
    zelk_os_check_EnterCriticalSection(&zelk_check_lock);
    int free_at = -1;
    unsigned at = zelk_check_hash(handle) & (ZELK_CHECK_OBJECTS - 1);
    for (int probe = 0; probe < ZELK_CHECK_OBJECTS; ++probe) {
        void *key = zelk_check_objects[at].handle;
        if (key == handle) {
            free_at = -2;
            found = static_cast<int>(at);
            break;
        }
        if (key == zelk_check_tomb && free_at < 0) free_at = static_cast<int>(at);
        if (key == nullptr) {
            if (free_at < 0) free_at = static_cast<int>(at);
            break;
        }
        at = (at + 1) & (ZELK_CHECK_OBJECTS - 1);
    }
    if (free_at >= 0) {
        zelk_check_object *object = &zelk_check_objects[free_at];
        object->handle = nullptr;
        zelk_check_reset(object, kind);
        object->handle = handle;  // published last: finders see a complete record
        found = free_at;
    }
    zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
    return found;
}

// A destroyed record leaves the quarantine when a later object takes its
// address (zelk_check_lock held).
void zelk_check_unquarantine_record(void *record) {
    for (int n = 0; n < zelk_check_quarantine_length; ++n) {
        zelk_check_object *object =
            &zelk_check_objects[zelk_check_quarantine[(zelk_check_quarantine_head + n) % ZELK_CHECK_QUARANTINE]];
        if (object->state == ZELK_CHECK_DESTROYED && object->record == record) object->record = nullptr;
    }
}

// The destroyed object whose record a stale handle still holds; -1 if none.
int zelk_check_quarantined(void *record) {
    int found = -1;
    zelk_os_check_EnterCriticalSection(&zelk_check_lock);
    for (int n = 0; n < zelk_check_quarantine_length && found < 0; ++n) {
        int index = zelk_check_quarantine[(zelk_check_quarantine_head + n) % ZELK_CHECK_QUARANTINE];
        if (zelk_check_objects[index].state == ZELK_CHECK_DESTROYED &&
            zelk_check_objects[index].record == record)
            found = index;
    }
    zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
    return found;
}

// Reads what a mutex is from its record; a static initialiser says it too.
void zelk_check_note_mutex(zelk_check_object *object, pthread_mutex_t value) {
    if (value == ZELK_RECURSIVE_MUTEX_INITIALIZER) {
        object->mutex_kind = PTHREAD_MUTEX_RECURSIVE;
    } else if (value == ZELK_ERRORCHECK_MUTEX_INITIALIZER) {
        object->mutex_kind = PTHREAD_MUTEX_ERRORCHECK;
    } else if (value == PTHREAD_MUTEX_INITIALIZER || value == nullptr) {
        // normal, or destroyed: kept as it was
    } else {
        object->mutex_kind = value->kind;
        object->robust = value->robust != 0;
    }
}

// ------------------------------------------------------------------ graph

unsigned zelk_check_edge_hash(int from, int to) {
    return (static_cast<unsigned>(from) * 0x9E3779B1u ^ static_cast<unsigned>(to) * 0x85EBCA77u) &
           (ZELK_CHECK_EDGE_INDEX - 1);
}

// The edge from -> to, or -1; read without a lock (an edge is complete before
// its index is stored, and edges are only added).
int zelk_check_edge_find(int from, int to) {
    unsigned at = zelk_check_edge_hash(from, to);
    for (int probe = 0; probe < ZELK_CHECK_EDGE_INDEX; ++probe) {
        int entry = zelk_check_edge_index[at];
        if (entry == 0) return -1;
        if (entry > 0) {
            const zelk_check_edge *edge = &zelk_check_edges[entry - 1];
            if (edge->from == from && edge->to == to) return entry - 1;
        }
        at = (at + 1) & (ZELK_CHECK_EDGE_INDEX - 1);
    }
    return -1;
}

void zelk_check_edge_index_add(int edge) {
    unsigned at = zelk_check_edge_hash(zelk_check_edges[edge].from, zelk_check_edges[edge].to);
    while (zelk_check_edge_index[at] > 0) at = (at + 1) & (ZELK_CHECK_EDGE_INDEX - 1);
    zelk_check_edge_index[at] = edge + 1;
}

// Takes an object's edges out of the graph (zelk_check_lock held). Dropped
// edges stay in their lists until the table is compacted.
void zelk_check_drop_edges(int object) {
    for (int at = 0; at < ZELK_CHECK_EDGE_INDEX; ++at) {
        int entry = zelk_check_edge_index[at];
        if (entry <= 0) continue;
        zelk_check_edge *edge = &zelk_check_edges[entry - 1];
        if (edge->from != object && edge->to != object) continue;
        zelk_check_objects[edge->from].edges -= 1;
        zelk_check_objects[edge->to].edges -= 1;
        edge->from = -1;
        zelk_check_edge_index[at] = -1;
    }
}

// Makes room by packing the live edges together; false when every edge is live.
bool zelk_check_compact_edges() {
    int kept = 0;
    for (int edge = 0; edge < zelk_check_edge_count; ++edge) {
        if (zelk_check_edges[edge].from < 0) continue;
        if (kept != edge) zelk_check_edges[kept] = zelk_check_edges[edge];
        ++kept;
    }
    if (kept == zelk_check_edge_count) return false;
    zelk_check_edge_count = kept;
    memset(zelk_check_edge_index, 0, sizeof zelk_check_edge_index);
    for (int object = 0; object < ZELK_CHECK_OBJECTS; ++object) zelk_check_objects[object].first_edge = -1;
    for (int edge = 0; edge < kept; ++edge) {
        zelk_check_edge *record = &zelk_check_edges[edge];
        record->next = zelk_check_objects[record->from].first_edge;
        zelk_check_objects[record->from].first_edge = edge;
        zelk_check_edge_index_add(edge);
    }
    return true;
}

// A path from `start` to `goal` along the edges: true, with each object's
// parent_edge leading back from goal (zelk_check_lock held).
bool zelk_check_search(int start, int goal) {
    int mark = ++zelk_check_visit_mark;
    int depth = 0;
    zelk_check_search_stack[depth++] = start;
    zelk_check_objects[start].visit = mark;
    zelk_check_objects[start].parent_edge = -1;
    while (depth > 0) {
        int object = zelk_check_search_stack[--depth];
        for (int edge = zelk_check_objects[object].first_edge; edge >= 0;
             edge = zelk_check_edges[edge].next) {
            if (zelk_check_edges[edge].from != object) continue;  // dropped
            int next = zelk_check_edges[edge].to;
            if (zelk_check_objects[next].visit == mark) continue;
            zelk_check_objects[next].visit = mark;
            zelk_check_objects[next].parent_edge = edge;
            if (next == goal) return true;
            if (depth < ZELK_CHECK_OBJECTS) zelk_check_search_stack[depth++] = next;
        }
    }
    return false;
}

void zelk_check_put_edge(zelk_check_text *text, const zelk_check_edge *edge) {
    zelk_check_line(text);
    zelk_check_put_thread_named(text, edge->thread_id, edge->thread_name);
    zelk_check_put(text, " took ");
    zelk_check_put_side(text, &zelk_check_objects[edge->from], edge->from_side);
    zelk_check_put(text, " at ");
    zelk_check_put_code(text, edge->from_caller);
    zelk_check_line(text);
    zelk_check_put(text, "  and then ");
    zelk_check_put_side(text, &zelk_check_objects[edge->to], edge->to_side);
    zelk_check_put(text, " at ");
    zelk_check_put_site(text, &edge->to_site);
}

// Adds the edge held -> taken; when the graph already leads from `taken` back
// to `held`, the new edge closes a cycle and the report is written into text
// (zelk_check_lock held). Returns true when there is a report.
bool zelk_check_add_edge(zelk_check_thread *thread, const zelk_check_held *held, int taken,
                         int side, void *caller, zelk_check_text *text) {
    if (zelk_check_edge_find(held->object, taken) >= 0) return false;  // added meanwhile
    if (zelk_check_edge_count == ZELK_CHECK_EDGES && !zelk_check_compact_edges()) {
        if (zelk_check_graph_full_reported) return false;
        zelk_check_graph_full_reported = true;
        zelk_check_begin(text, "the lock-order graph is full: no more orders are recorded");
        return true;
    }
    int index = zelk_check_edge_count++;
    zelk_check_edge *edge = &zelk_check_edges[index];
    edge->from = held->object;
    edge->to = taken;
    edge->from_side = held->side;
    edge->to_side = side;
    edge->thread_id = static_cast<DWORD>(thread->thread_id);
    zelk_check_name_of(thread, edge->thread_name);
    edge->from_caller = held->caller;
    zelk_check_capture(&edge->to_site, caller);

    bool cycle = zelk_check_search(taken, held->object);
    if (cycle) {
        zelk_check_object *held_object = &zelk_check_objects[held->object];
        zelk_check_object *taken_object = &zelk_check_objects[taken];
        zelk_check_begin(text, "lock-order inversion: ");
        zelk_check_put_thread(text, thread);
        zelk_check_put(text, " takes ");
        zelk_check_put_side(text, taken_object, side);
        zelk_check_put(text, " while it holds ");
        zelk_check_put_side(text, held_object, held->side);
        zelk_check_put(text, "; the opposite order was seen before, so these threads can deadlock");
        zelk_check_line(text);
        zelk_check_put(text, "cycle: ");
        // The path found runs taken -> ... -> held: path[0] is the edge into
        // held, path[length - 1] the edge that leaves taken.
        int path[ZELK_CHECK_OBJECTS < 256 ? ZELK_CHECK_OBJECTS : 256];
        int length = 0;
        for (int at = held->object; at != taken && length < 256;
             at = zelk_check_edges[zelk_check_objects[at].parent_edge].from)
            path[length++] = zelk_check_objects[at].parent_edge;
        zelk_check_put_object(text, held_object);
        zelk_check_put(text, " -> ");
        zelk_check_put_object(text, taken_object);
        for (int step = length - 1; step >= 0; --step) {
            zelk_check_put(text, " -> ");
            zelk_check_put_object(text, &zelk_check_objects[zelk_check_edges[path[step]].to]);
        }
        zelk_check_put_edge(text, edge);
        for (int step = length - 1; step >= 0; --step) zelk_check_put_edge(text, &zelk_check_edges[path[step]]);
        for (int step = length; step >= 0; --step) {
            int object = step == length ? held->object : zelk_check_edges[path[step]].from;
            const zelk_check_object *record = &zelk_check_objects[object];
            zelk_check_line(text);
            zelk_check_put_object(text, record);
            zelk_check_put(text, " first locked at ");
            zelk_check_put_site(text, &record->first_locked);
        }
    }
    // Stored after the search, so that the search saw the graph without it.
    edge->next = zelk_check_objects[held->object].first_edge;
    zelk_check_objects[held->object].first_edge = index;
    zelk_check_objects[held->object].edges += 1;
    zelk_check_objects[taken].edges += 1;
    zelk_check_edge_index_add(index);
    return cycle;
}

// ------------------------------------------------------------ the reports

// A misuse report's common tail: where it happened.
void zelk_check_put_at(zelk_check_text *text, void *caller) {
    zelk_check_site site;
    zelk_check_capture(&site, caller);
    zelk_check_line(text);
    zelk_check_put(text, "at ");
    zelk_check_put_site(text, &site);
}

void zelk_check_put_holder(zelk_check_text *text, LONG holder) {
    if (holder == ZELK_CHECK_HOLDER_ENDED) {
        zelk_check_put(text, "a thread that has ended");
    } else if (holder > 0 && holder <= ZELK_CHECK_THREADS) {
        zelk_check_put_thread(text, &zelk_check_threads[holder - 1]);
    } else {
        zelk_check_put(text, "no thread");
    }
}

void zelk_check_report_use_after_destroy(zelk_check_thread *thread, zelk_check_object *object,
                                         void *handle, void *caller) {
    if (object->use_reported) return;
    object->use_reported = true;
    zelk_check_text text;
    zelk_check_begin(&text, "use after destroy: ");
    zelk_check_put_thread(&text, thread);
    zelk_check_put(&text, " uses ");
    zelk_check_put(&text, zelk_check_kind_names[object->kind]);
    zelk_check_put(&text, " ");
    zelk_check_put_address(&text, handle);
    if (handle != object->handle) {
        zelk_check_put(&text, ", a copy of ");
        zelk_check_put_address(&text, object->handle);
    }
    zelk_check_put(&text, " after it was destroyed");
    zelk_check_put_at(&text, caller);
    zelk_check_line(&text);
    zelk_check_put(&text, "destroyed at ");
    zelk_check_put_site(&text, &object->destroyed_at);
    zelk_check_emit(&text);
}

// False, with the use reported, when the object was destroyed. Every destroy
// clears the handle: one that holds something again was made again (by its
// _init or an initialiser) and starts afresh.
bool zelk_check_live(zelk_check_thread *thread, zelk_check_object *object, int kind, void *handle,
                     void *caller) {
    if (object->state != ZELK_CHECK_DESTROYED) return true;
    if (*static_cast<void *volatile *>(handle) != nullptr) {
        zelk_os_check_EnterCriticalSection(&zelk_check_lock);
        if (object->state == ZELK_CHECK_DESTROYED) zelk_check_reset(object, kind);
        zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
        return true;
    }
    zelk_check_report_use_after_destroy(thread, object, handle, caller);
    return false;
}

// The object a checked call is about, with its use after destroy reported;
// -1 when the call goes unchecked, -2 when it must be refused (a stale copy
// of a destroyed handle, whose record is freed).
int zelk_check_object_for_call(zelk_check_thread *thread, int kind, void *handle, void *caller) {
    int index = zelk_check_find(handle);
    if (index < 0) {
        void *value = *static_cast<void **>(handle);
        if (value && !zelk_check_is_initializer(value)) {
            int stale = zelk_check_quarantined(value);
            if (stale >= 0) {
                zelk_check_report_use_after_destroy(thread, &zelk_check_objects[stale], handle, caller);
                return -2;
            }
        }
        index = zelk_check_object_of(kind, handle);
        if (index < 0) return -1;
    }
    zelk_check_object *object = &zelk_check_objects[index];
    if (!zelk_check_live(thread, object, kind, handle, caller)) return -1;
    if (kind == ZELK_CHECK_MUTEX) zelk_check_note_mutex(object, *static_cast<pthread_mutex_t *>(handle));
    return index;
}

void zelk_check_held_push(zelk_check_thread *thread, const zelk_check_held *held) {
    if (thread->held_count < ZELK_CHECK_HELD_MAX) thread->held[thread->held_count++] = *held;
}

// Takes the newest entry of object off the caller's held list; false when it
// is not there.
bool zelk_check_held_take(zelk_check_thread *thread, int object, zelk_check_held *taken) {
    for (int at = thread->held_count - 1; at >= 0; --at) {
        if (thread->held[at].object != object) continue;
        if (taken) *taken = thread->held[at];
        for (int next = at + 1; next < thread->held_count; ++next) thread->held[next - 1] = thread->held[next];
        thread->held_count -= 1;
        return true;
    }
    return false;
}

void zelk_check_now_held(zelk_check_thread *thread, const zelk_check_held *held) {
    zelk_check_object *object = &zelk_check_objects[held->object];
    if (held->side == ZELK_CHECK_READ) zelk_check_increment(&object->readers);
    else object->holder = zelk_check_slot_of(thread);
    zelk_check_held_push(thread, held);
}

void zelk_check_released(zelk_check_thread *thread, const zelk_check_held *held) {
    zelk_check_object *object = &zelk_check_objects[held->object];
    if (held->side == ZELK_CHECK_READ) {
        if (object->readers > 0) zelk_check_decrement(&object->readers);
    } else if (object->holder == zelk_check_slot_of(thread)) {
        // A recursive mutex stays held until its last entry goes.
        bool still = false;
        for (int at = 0; at < thread->held_count; ++at) still = still || thread->held[at].object == held->object;
        if (!still) object->holder = 0;
    }
}

// The end of a call that never reached its after hook: a condition wait left
// by cancellation has locked its mutex again, a wait is over.
void zelk_check_settle(zelk_check_thread *thread) {
    if (thread->op == ZELK_CHECK_OP_NONE) return;
    if (thread->op == ZELK_CHECK_OP_WAIT) {
        zelk_check_object *object = &zelk_check_objects[thread->op_object];
        if (object->waiters > 0) zelk_check_decrement(&object->waiters);
        if (thread->op_released_valid) zelk_check_now_held(thread, &thread->op_released);
    }
    thread->op = ZELK_CHECK_OP_NONE;
    thread->op_released_valid = false;
    thread->waiting = 0;
}

// The checked call's thread, or null when the call is the library's own or
// the checker is off.
inline zelk_check_thread *zelk_check_caller_thread(void *caller) {
    if (!zelk_check_ready || zelk_check_from_library(caller)) return nullptr;
    zelk_check_thread *thread = zelk_check_self();
    if (thread) zelk_check_settle(thread);
    return thread;
}

void zelk_check_start_watchdog();

void zelk_check_begin_op(zelk_check_thread *thread, int op, int object, int side, int how, void *caller) {
    thread->op = op;
    thread->op_object = object;
    thread->op_side = side;
    thread->op_how = how;
    thread->op_caller = caller;
    thread->op_released_valid = false;
    // Read only for the profile: the watchdog times a wait from when it
    // first sees it, which costs the waiting thread nothing.
    if (zelk_checking.profile > 0) thread->op_started = zelk_os_cycles();
    if (how != ZELK_CHECK_TRY) {
        thread->wait_serial += 1;
        thread->waiting = object + 1;
        if (zelk_checking.watchdog_ms != 0 && !zelk_check_watchdog_started) zelk_check_start_watchdog();
    }
}

void zelk_check_profile_wait(zelk_check_thread *thread, unsigned long long waited) {
    zelk_check_object *object = &zelk_check_objects[thread->op_object];
    zelk_os_check_EnterCriticalSection(&zelk_check_lock);
    object->contended += 1;
    object->wait_total += waited;
    if (waited > object->wait_longest) object->wait_longest = waited;
    int slot = -1;
    int fewest = 0;
    for (int at = 0; at < ZELK_CHECK_TOP_CALLERS; ++at) {
        if (object->top_callers[at] == thread->op_caller) {
            slot = at;
            break;
        }
        if (object->top_counts[at] < object->top_counts[fewest]) fewest = at;
    }
    if (slot < 0) {
        // Space saving: the least seen caller gives its place, and its count
        // stays as the newcomer's floor.
        slot = fewest;
        object->top_callers[slot] = thread->op_caller;
    }
    object->top_counts[slot] += 1;
    zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
}

// -------------------------------------------------------------- watchdog

unsigned long long zelk_check_watch_cycles;  // the threshold, once measured

void zelk_check_put_waits(zelk_check_text *text, zelk_check_thread *first) {
    zelk_check_thread *thread = first;
    for (int step = 0; step < 16 && thread; ++step) {
        LONG waiting = thread->waiting;
        if (waiting == 0) {
            zelk_check_line(text);
            zelk_check_put_thread(text, thread);
            zelk_check_put(text, " is not waiting in a lock or wait it can see");
            return;
        }
        zelk_check_object *object = &zelk_check_objects[waiting - 1];
        zelk_check_line(text);
        zelk_check_put_thread(text, thread);
        zelk_check_put(text, " waits for ");
        zelk_check_put_side(text, object, thread->op_side);
        zelk_check_put(text, " at ");
        zelk_check_put_code(text, thread->op_caller);
        if (object->kind == ZELK_CHECK_COND || object->kind == ZELK_CHECK_BARRIER ||
            object->kind == ZELK_CHECK_SEM) {
            zelk_check_put(text, ", which no thread holds");
            return;
        }
        LONG holder = object->holder;
        if (holder == 0 && object->readers > 0) {
            zelk_check_put(text, ", held for reading by ");
            zelk_check_put_number(text, static_cast<unsigned long long>(object->readers));
            zelk_check_put(text, " thread(s)");
            return;
        }
        zelk_check_put(text, ", held by ");
        zelk_check_put_holder(text, holder);
        if (holder <= 0 || holder > ZELK_CHECK_THREADS) return;
        zelk_check_thread *next = &zelk_check_threads[holder - 1];
        if (next == first) {
            zelk_check_line(text);
            zelk_check_put(text, "the chain comes back to its first thread: a deadlock");
            return;
        }
        if (next == thread) {
            zelk_check_line(text);
            zelk_check_put(text, "the thread waits for itself: a deadlock");
            return;
        }
        thread = next;
    }
}

// The watchdog's first step sets this event, for the thread that started it.
// Both threads drop one of its two users when done with it; the second closes it.
HANDLE zelk_check_watchdog_running;
volatile LONG zelk_check_watchdog_running_users;

void zelk_check_drop_watchdog_running() {
    if (__sync_sub_and_fetch(&zelk_check_watchdog_running_users, 1) == 0)
        (void)zelk_os_check_CloseHandle(zelk_check_watchdog_running);
}

DWORD WINAPI zelk_check_watchdog(void *) {
    if (zelk_check_watchdog_running) {
        (void)zelk_os_check_SetEvent(zelk_check_watchdog_running);
        zelk_check_drop_watchdog_running();
    }
    // The processor's counter against the performance counter, over 50 ms.
    LARGE_INTEGER frequency, start, end;
    (void)zelk_os_check_QueryPerformanceFrequency(&frequency);
    (void)zelk_os_check_QueryPerformanceCounter(&start);
    unsigned long long cycles_start = zelk_os_cycles();
    zelk_os_check_Sleep(50);
    (void)zelk_os_check_QueryPerformanceCounter(&end);
    unsigned long long cycles = zelk_os_cycles() - cycles_start;
    double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    double per_ms = seconds > 0 ? static_cast<double>(cycles) / (seconds * 1000.0) : 1e6;
    zelk_check_watch_cycles = static_cast<unsigned long long>(per_ms * zelk_checking.watchdog_ms);
    DWORD period = zelk_checking.watchdog_ms / 4;
    if (period > 1000) period = 1000;
    if (period < 10) period = 10;
    for (;;) {
        zelk_os_check_Sleep(period);
        unsigned long long now = zelk_os_cycles();
        for (int slot = 0; slot < ZELK_CHECK_THREADS; ++slot) {
            zelk_check_thread *thread = &zelk_check_threads[slot];
            if (thread->thread_id == 0 || thread->waiting == 0) continue;
            LONG serial = thread->wait_serial;
            if (serial == thread->reported_serial) continue;
            if (serial != thread->watched_serial) {
                thread->watched_serial = serial;
                thread->watched_since = now;
                continue;
            }
            // Timed from its first sighting: it has waited at least that long,
            // and at most one period more.
            if (now - thread->watched_since < zelk_check_watch_cycles) continue;
            thread->reported_serial = serial;
            zelk_check_text text;
            zelk_os_check_EnterCriticalSection(&zelk_check_lock);
            zelk_check_begin(&text, "watchdog: ");
            zelk_check_put_thread(&text, thread);
            zelk_check_put(&text, " has waited longer than ");
            zelk_check_put_number(&text, zelk_checking.watchdog_ms / 1000);
            if (zelk_checking.watchdog_ms % 1000) {
                zelk_check_put(&text, ".");
                zelk_check_put_number(&text, zelk_checking.watchdog_ms % 1000 / 100);
            }
            zelk_check_put(&text, " s");
            zelk_check_put_waits(&text, thread);
            zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
            zelk_check_emit(&text);
        }
    }
}

// The longest the first blocking call waits for the watchdog to run.
constexpr DWORD ZELK_CHECK_WATCHDOG_START_MS = 1000;

void zelk_check_start_watchdog() {
    if (zelk_check_exchange(&zelk_check_watchdog_started, 1, 0) != 0) return;
    // The thread runs the checker's code until the process ends: the module
    // stays loaded for it.
    zelk_os_check_pin_module(reinterpret_cast<void *>(&zelk_check_watchdog));
    // A process that ends while one of its threads is still starting can
    // crash under wine (its process killed by SIGSEGV after main returned;
    // seen about once in a hundred short runs on a loaded machine), and the
    // program's first blocking call may come just before its end. So that
    // call waits until the watchdog runs, for a bounded time: not at all in
    // the loader, where no thread can start before the caller leaves.
    // The program's call keeps the thread's last error as it found it.
    DWORD error = GetLastError();
    HANDLE running = zelk_os_check_in_loader() ? nullptr : zelk_os_check_CreateEvent();
    zelk_check_watchdog_running = running;
    zelk_check_watchdog_running_users = 2;
    DWORD thread_id = 0;
    HANDLE thread = zelk_os_check_CreateThread(zelk_check_watchdog, nullptr, &thread_id);
    if (thread) {
        zelk_check_watchdog_id = thread_id;
        (void)zelk_os_check_CloseHandle(thread);
        if (running) {
            (void)zelk_os_check_WaitForSingleObject(running, ZELK_CHECK_WATCHDOG_START_MS);
            zelk_check_drop_watchdog_running();
        }
    } else if (running) {
        (void)zelk_os_check_CloseHandle(running);
    }
    SetLastError(error);
}

// -------------------------------------------------------------- profile

void zelk_check_put_microseconds(zelk_check_text *text, unsigned long long cycles, double per_us) {
    zelk_check_put_number(text, static_cast<unsigned long long>(static_cast<double>(cycles) / per_us));
    zelk_check_put(text, " us");
}

// At exit: the objects waited for longest. Other threads may have been ended
// holding the checker's lock, so the tables are read without it.
void zelk_check_print_profile() {
    LARGE_INTEGER frequency, now;
    (void)zelk_os_check_QueryPerformanceFrequency(&frequency);
    (void)zelk_os_check_QueryPerformanceCounter(&now);
    double seconds = static_cast<double>(now.QuadPart - zelk_check_qpc_start.QuadPart) /
                     static_cast<double>(frequency.QuadPart);
    double per_us = seconds > 0 ? static_cast<double>(zelk_os_cycles() - zelk_check_tsc_start) / (seconds * 1e6) : 1;
    if (per_us <= 0) per_us = 1;

    int chosen[64];
    int wanted = zelk_checking.profile > 64 ? 64 : zelk_checking.profile;
    int count = 0;
    int contended = 0;
    for (int index = 0; index < ZELK_CHECK_OBJECTS; ++index) {
        const zelk_check_object *object = &zelk_check_objects[index];
        if (object->handle == nullptr || object->handle == zelk_check_tomb || object->contended == 0)
            continue;
        ++contended;
        int at = count < wanted ? count++ : wanted;
        if (at == wanted && object->wait_total <= zelk_check_objects[chosen[wanted - 1]].wait_total) continue;
        if (at == wanted) at = wanted - 1;
        while (at > 0 && zelk_check_objects[chosen[at - 1]].wait_total < object->wait_total) {
            chosen[at] = chosen[at - 1];
            --at;
        }
        chosen[at] = index;
    }
    zelk_check_text text;
    zelk_check_begin(&text, "contention profile: ");
    zelk_check_put_number(&text, static_cast<unsigned long long>(contended));
    zelk_check_put(&text, " object(s) had contended acquisitions");
    if (count > 0) {
        zelk_check_put(&text, "; the ");
        zelk_check_put_number(&text, static_cast<unsigned long long>(count));
        zelk_check_put(&text, " waited for longest:");
    }
    zelk_check_emit(&text);
    for (int rank = 0; rank < count; ++rank) {
        const zelk_check_object *object = &zelk_check_objects[chosen[rank]];
        text.length = 0;
        zelk_check_put(&text, "  ");
        zelk_check_put_object(&text, object);
        zelk_check_put(&text, ": ");
        zelk_check_put_number(&text, static_cast<unsigned long long>(object->contended));
        zelk_check_put(&text, " contended acquisitions, waited ");
        zelk_check_put_microseconds(&text, object->wait_total, per_us);
        zelk_check_put(&text, " in all, longest wait ");
        zelk_check_put_microseconds(&text, object->wait_longest, per_us);
        zelk_check_put(&text, "\n    made at ");
        if (object->created.count == 0) zelk_check_put(&text, "(a static initialiser)");
        else zelk_check_put_site(&text, &object->created);
        zelk_check_put(&text, "\n    first locked at ");
        zelk_check_put_site(&text, &object->first_locked);
        zelk_check_put(&text, "\n    waited for at");
        for (int at = 0; at < ZELK_CHECK_TOP_CALLERS; ++at) {
            if (!object->top_callers[at]) continue;
            zelk_check_put(&text, " ");
            zelk_check_put_code(&text, object->top_callers[at]);
            zelk_check_put(&text, " (");
            zelk_check_put_number(&text, static_cast<unsigned long long>(object->top_counts[at]));
            zelk_check_put(&text, ")");
        }
        zelk_check_emit(&text);
    }
}

// ------------------------------------------------------------- settings

bool zelk_check_word_is(const char *word, int length, const char *name) {
    int at = 0;
    while (at < length && name[at] && word[at] == name[at]) ++at;
    return at == length && name[at] == 0;
}

// A decimal number of at most 9 digits; false when there is none.
bool zelk_check_number(const char *digits, int length, long *value) {
    if (length <= 0 || length > 9) return false;
    *value = 0;
    for (int at = 0; at < length; ++at) {
        if (digits[at] < '0' || digits[at] > '9') return false;
        *value = *value * 10 + (digits[at] - '0');
    }
    return true;
}

// ZELK_CHECK: words separated by commas or spaces. A word it does not know, or
// a bad number, is reported on one line, and every setting keeps its default.
void zelk_check_read_settings() {
    char given[256];
    DWORD length = zelk_os_check_GetEnvironmentVariableA("ZELK_CHECK", given, sizeof given);
    if (length == 0) return;
    zelk_check_settings read;
    bool bad = length >= sizeof given;
    const char *bad_word = given;
    int bad_length = bad ? 0 : -1;
    int at = 0;
    while (!bad && given[at]) {
        while (given[at] == ',' || given[at] == ' ') ++at;
        int start = at;
        while (given[at] && given[at] != ',' && given[at] != ' ') ++at;
        int word_length = at - start;
        if (word_length == 0) break;
        const char *word = given + start;
        int name_length = 0;
        while (name_length < word_length && word[name_length] != '=') ++name_length;
        const char *value = word + name_length + 1;
        int value_length = word_length - name_length - 1;
        long number = 0;
        if (zelk_check_word_is(word, word_length, "off")) {
            read.enabled = false;
        } else if (zelk_check_word_is(word, word_length, "on")) {
            read.enabled = true;
        } else if (zelk_check_word_is(word, word_length, "profile")) {
            read.profile = 10;
        } else if (zelk_check_word_is(word, name_length, "profile") &&
                   zelk_check_number(value, value_length, &number) && number > 0) {
            read.profile = static_cast<int>(number > 64 ? 64 : number);
        } else if (zelk_check_word_is(word, name_length, "watchdog") && value_length > 0 &&
                   (zelk_check_number(value, value_length, &number) ||
                    (value[0] == '0' && value[1] == '.' &&
                     zelk_check_number(value + 2, value_length - 2, &number)))) {
            if (value[0] == '0' && value_length > 1 && value[1] == '.') {
                // Tenths and hundredths of a second, for short thresholds.
                long ms = number;
                for (int digits = value_length - 2; digits < 3; ++digits) ms *= 10;
                for (int digits = value_length - 2; digits > 3; --digits) ms /= 10;
                read.watchdog_ms = static_cast<DWORD>(ms);
            } else {
                if (number > 86400) number = 86400;
                read.watchdog_ms = static_cast<DWORD>(number * 1000);
            }
        } else if (zelk_check_word_is(word, name_length, "frames") &&
                   zelk_check_number(value, value_length, &number) && number >= 1 &&
                   number <= ZELK_CHECK_FRAMES_MAX) {
            read.frames = static_cast<int>(number);
        } else {
            bad = true;
            bad_word = word;
            bad_length = word_length;
        }
    }
    if (!bad) {
        zelk_checking = read;
        return;
    }
    zelk_check_text text;
    zelk_check_begin(&text, "ZELK_CHECK: ");
    if (bad_length > 0) {
        zelk_check_put(&text, "\"");
        int end = text.length + bad_length;
        for (int n = 0; n < bad_length && text.length < end; ++n) text.bytes[text.length++] = bad_word[n];
        zelk_check_put(&text, "\" is not understood");
    } else {
        zelk_check_put(&text, "the value is too long");
    }
    zelk_check_put(&text, "; accepted: off, on, profile, profile=N (1-64), watchdog=SECONDS "
                          "(0 for none, or 0.25), frames=N (1-8); using the defaults");
    zelk_check_emit(&text);
}

}  // namespace

// ------------------------------------------------------------------ hooks

void zelk_check_attach() {
    if (zelk_check_ready) return;
    zelk_check_read_settings();
    if (!zelk_checking.enabled) return;
#ifndef ZELK_STATIC
    // The image's own headers give its extent.
    uintptr_t base = reinterpret_cast<uintptr_t>(&__ImageBase);
    const IMAGE_NT_HEADERS *headers =
        reinterpret_cast<const IMAGE_NT_HEADERS *>(base + static_cast<uintptr_t>(__ImageBase.e_lfanew));
    zelk_check_image_end = reinterpret_cast<char *>(base + headers->OptionalHeader.SizeOfImage);
#endif
    zelk_check_tls = zelk_os_check_TlsAlloc();
    if (zelk_check_tls == TLS_OUT_OF_INDEXES) return;
    zelk_os_check_InitializeCriticalSection(&zelk_check_lock);
    (void)zelk_os_check_QueryPerformanceCounter(&zelk_check_qpc_start);
    zelk_check_tsc_start = zelk_os_cycles();
    if (zelk_checking.profile > 0) (void)zelk_os_check_atexit(zelk_check_print_profile);
    zelk_check_ready = 1;
}

void *zelk_check_lock_before(int kind, int side, int how, void *handle, void *caller) {
    if (!handle) return nullptr;
    zelk_check_thread *thread = zelk_check_caller_thread(caller);
    if (!thread) return nullptr;
    int index = zelk_check_object_for_call(thread, kind, handle, caller);
    if (index == -2) return ZELK_CHECK_REFUSED;
    if (index < 0) return nullptr;
    zelk_check_object *object = &zelk_check_objects[index];
    LONG self = zelk_check_slot_of(thread);

    bool relock = side != ZELK_CHECK_READ && object->holder == self;
    if (relock && how != ZELK_CHECK_TRY &&
        (kind == ZELK_CHECK_SPIN || (kind == ZELK_CHECK_MUTEX && object->mutex_kind == PTHREAD_MUTEX_NORMAL))) {
        zelk_check_text text;
        zelk_check_begin(&text, "relock: ");
        zelk_check_put_thread(&text, thread);
        zelk_check_put(&text, " locks ");
        zelk_check_put_object(&text, object);
        zelk_check_put(&text, kind == ZELK_CHECK_MUTEX ? " (normal), which it holds already; the call never returns"
                                                       : ", which it holds already; the call never returns");
        zelk_check_put_at(&text, caller);
        for (int at = thread->held_count - 1; at >= 0; --at) {
            if (thread->held[at].object != index) continue;
            zelk_check_line(&text);
            zelk_check_put(&text, "locked before at ");
            zelk_check_put_code(&text, thread->held[at].caller);
            break;
        }
        zelk_check_emit(&text);
    }

    // The order: every lock held now comes before this one. A try adds no
    // edge (it cannot wait), nor does a recursive mutex taken again.
    if (how != ZELK_CHECK_TRY && !relock) {
        for (int at = 0; at < thread->held_count; ++at) {
            const zelk_check_held *held = &thread->held[at];
            if (held->object == index || zelk_check_edge_find(held->object, index) >= 0) continue;
            zelk_check_text text;
            zelk_os_check_EnterCriticalSection(&zelk_check_lock);
            bool report = zelk_check_add_edge(thread, held, index, side, caller, &text);
            zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
            if (report) zelk_check_emit(&text);
        }
    }
    zelk_check_begin_op(thread, ZELK_CHECK_OP_LOCK, index, side, how, caller);
    return thread;
}

int zelk_check_lock_after(void *ticket, int result) {
    zelk_check_thread *thread = static_cast<zelk_check_thread *>(ticket);
    if (!thread || thread->op != ZELK_CHECK_OP_LOCK) return result;
    thread->waiting = 0;
    thread->op = ZELK_CHECK_OP_NONE;
    zelk_check_object *object = &zelk_check_objects[thread->op_object];
    if (result == 0 || result == EOWNERDEAD) {
        zelk_check_held held = {thread->op_object, thread->op_side, thread->op_caller};
        zelk_check_now_held(thread, &held);
        if (!object->first_locked_taken && zelk_check_exchange(&object->first_locked_taken, 1, 0) == 0)
            zelk_check_capture(&object->first_locked, thread->op_caller);
    }
    if (zelk_checking.profile > 0 && thread->op_how != ZELK_CHECK_TRY) {
        unsigned long long waited = zelk_os_cycles() - thread->op_started;
        if (waited > ZELK_CHECK_CONTENDED_CYCLES) zelk_check_profile_wait(thread, waited);
    }
    return result;
}

// The object an unlock or destroy is about, with its use after destroy
// reported; -1 when the call goes unchecked. Unlike the calls that use an
// object, these never start checking one they have not seen before.
int zelk_check_known_for_call(int kind, void *handle, void *caller, zelk_check_thread **thread) {
    if (!handle) return -1;
    *thread = zelk_check_caller_thread(caller);
    if (!*thread) return -1;
    int index = zelk_check_find(handle);
    if (index < 0) return -1;
    if (!zelk_check_live(*thread, &zelk_check_objects[index], kind, handle, caller)) return -1;
    return index;
}

void zelk_check_unlock(int kind, void *handle, void *caller) {
    zelk_check_thread *thread = nullptr;
    int index = zelk_check_known_for_call(kind, handle, caller, &thread);
    if (index < 0) return;
    zelk_check_object *object = &zelk_check_objects[index];
    zelk_check_held held;
    if (zelk_check_held_take(thread, index, &held)) {
        zelk_check_released(thread, &held);
        return;
    }
    if (kind != ZELK_CHECK_MUTEX || object->mutex_kind != PTHREAD_MUTEX_NORMAL) return;
    LONG holder = object->holder;
    zelk_check_text text;
    zelk_check_begin(&text, "unlock of a mutex the caller does not hold: ");
    zelk_check_put_thread(&text, thread);
    zelk_check_put(&text, " unlocks ");
    zelk_check_put_object(&text, object);
    zelk_check_put(&text, " (normal), held by ");
    zelk_check_put_holder(&text, holder);
    zelk_check_put_at(&text, caller);
    zelk_check_line(&text);
    zelk_check_put(&text, "first locked at ");
    zelk_check_put_site(&text, &object->first_locked);
    zelk_check_emit(&text);
    // The unlock goes ahead: the mutex is free afterwards.
    if (holder != 0) (void)zelk_check_exchange(&object->holder, 0, holder);
}

// The threads blocked on a condition variable, barrier or semaphore, read from
// its record (without its lock): the ones that have been woken may still be on
// their way out of the wait, and a destroy may follow at once what woke them.
LONG zelk_check_blocked(int kind, void *handle) {
    void *value = *static_cast<void *volatile *>(handle);
    if (!value || zelk_check_is_initializer(value)) return 0;
    switch (kind) {
    case ZELK_CHECK_COND: {
        const zelk_cond_t *record = static_cast<const zelk_cond_t *>(value);
        int blocked = record->blocked_count - record->gone_count;
        return blocked > 0 ? blocked : 0;
    }
    case ZELK_CHECK_BARRIER: {
        const zelk_barrier_t *record = static_cast<const zelk_barrier_t *>(value);
        long arrived = static_cast<long>(record->initial_count) - record->remaining;
        return arrived > 0 ? arrived : 0;
    }
    case ZELK_CHECK_SEM: {
        if (zelk_sem_is_named(static_cast<sem_t *>(handle))) return 0;
        const zelk_sem_t *record = static_cast<const zelk_sem_t *>(value);
        return record->value < 0 ? -record->value : 0;
    }
    default: return 0;
    }
}

void zelk_check_destroy(int kind, void *handle, void *caller) {
    zelk_check_thread *thread = nullptr;
    int index = zelk_check_known_for_call(kind, handle, caller, &thread);
    if (index < 0) return;
    zelk_check_object *object = &zelk_check_objects[index];
    LONG holder = object->holder;
    LONG readers = object->readers;
    LONG waiters = zelk_check_blocked(kind, handle);
    if (holder != 0 || readers != 0 || waiters != 0) {
        zelk_check_text text;
        zelk_check_begin(&text, "destroy of an object in use: ");
        zelk_check_put_thread(&text, thread);
        zelk_check_put(&text, " destroys ");
        zelk_check_put_object(&text, object);
        if (holder != 0) {
            zelk_check_put(&text, " while ");
            if (holder == zelk_check_slot_of(thread)) zelk_check_put(&text, "it holds it itself");
            else {
                zelk_check_put_holder(&text, holder);
                zelk_check_put(&text, " holds it");
            }
        } else if (readers != 0) {
            zelk_check_put(&text, " while ");
            zelk_check_put_number(&text, static_cast<unsigned long long>(readers));
            zelk_check_put(&text, " thread(s) hold it for reading");
        } else {
            zelk_check_put(&text, " while ");
            zelk_check_put_number(&text, static_cast<unsigned long long>(waiters));
            zelk_check_put(&text, " thread(s) wait on it");
        }
        zelk_check_put_at(&text, caller);
        zelk_check_emit(&text);
        return;  // the destroy fails or goes ahead as it would have; the record stays
    }
    zelk_os_check_EnterCriticalSection(&zelk_check_lock);
    object->record = *static_cast<void **>(handle);
    zelk_check_capture(&object->destroyed_at, caller);
    object->state = ZELK_CHECK_DESTROYED;
    if (object->edges > 0) zelk_check_drop_edges(index);
    object->first_edge = -1;
    if (zelk_check_quarantine_length == ZELK_CHECK_QUARANTINE) {
        // The oldest destroyed record leaves the quarantine: its place is free.
        zelk_check_object *oldest = &zelk_check_objects[zelk_check_quarantine[zelk_check_quarantine_head]];
        if (oldest->state == ZELK_CHECK_DESTROYED) {
            oldest->state = 0;
            oldest->handle = zelk_check_tomb;
        }
        zelk_check_quarantine_head = (zelk_check_quarantine_head + 1) % ZELK_CHECK_QUARANTINE;
        zelk_check_quarantine_length -= 1;
    }
    zelk_check_quarantine[(zelk_check_quarantine_head + zelk_check_quarantine_length) % ZELK_CHECK_QUARANTINE] = index;
    zelk_check_quarantine_length += 1;
    zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
}

int zelk_check_created(int kind, void *handle, int result, void *caller) {
    if (result != 0 || !handle) return result;
    zelk_check_thread *thread = zelk_check_caller_thread(caller);
    if (!thread) return result;
    int index = zelk_check_object_of(kind, handle);
    if (index < 0) return result;
    zelk_check_object *object = &zelk_check_objects[index];
    zelk_os_check_EnterCriticalSection(&zelk_check_lock);
    // A handle made again after a destroy starts afresh (its quarantine entry
    // no longer matches: the state is live).
    zelk_check_reset(object, kind);
    zelk_check_unquarantine_record(*static_cast<void **>(handle));
    zelk_check_capture(&object->created, caller);
    zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
    if (kind == ZELK_CHECK_MUTEX) zelk_check_note_mutex(object, *static_cast<pthread_mutex_t *>(handle));
    return result;
}

void *zelk_check_wait_before(int kind, void *handle, void *mutex, void *caller) {
    if (!handle) return nullptr;
    zelk_check_thread *thread = zelk_check_caller_thread(caller);
    if (!thread) return nullptr;
    int index = zelk_check_object_for_call(thread, kind, handle, caller);
    if (index < 0) return nullptr;
    zelk_check_object *object = &zelk_check_objects[index];
    int mutex_index = mutex ? zelk_check_find(mutex) : -1;
    if (kind == ZELK_CHECK_COND && mutex) {
        zelk_check_text text;
        bool report = false;
        zelk_os_check_EnterCriticalSection(&zelk_check_lock);
        if (object->waiters > 0 && object->bound_mutex && object->bound_mutex != mutex) {
            report = true;
            zelk_check_begin(&text, "condition variable waited with two mutexes: ");
            zelk_check_put_thread(&text, thread);
            zelk_check_put(&text, " waits on ");
            zelk_check_put_object(&text, object);
            zelk_check_put(&text, " with mutex ");
            zelk_check_put_address(&text, mutex);
            zelk_check_put(&text, " while other threads wait on it with mutex ");
            zelk_check_put_address(&text, object->bound_mutex);
            zelk_check_put_at(&text, caller);
        } else {
            object->bound_mutex = mutex;
        }
        object->waiters += 1;
        zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
        if (report) zelk_check_emit(&text);
    } else {
        zelk_check_increment(&object->waiters);
    }
    zelk_check_begin_op(thread, ZELK_CHECK_OP_WAIT, index, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_BLOCK, caller);
    // The condition wait gives its mutex up until it returns.
    if (mutex_index >= 0 && zelk_check_held_take(thread, mutex_index, &thread->op_released)) {
        thread->op_released_valid = true;
        zelk_check_released(thread, &thread->op_released);
    }
    return thread;
}

int zelk_check_wait_after(void *ticket, int result) {
    zelk_check_thread *thread = static_cast<zelk_check_thread *>(ticket);
    if (!thread || thread->op != ZELK_CHECK_OP_WAIT) return result;
    zelk_check_object *object = &zelk_check_objects[thread->op_object];
    if (object->kind == ZELK_CHECK_COND) {
        zelk_os_check_EnterCriticalSection(&zelk_check_lock);
        if (object->waiters > 0) object->waiters -= 1;
        if (object->waiters == 0) object->bound_mutex = nullptr;
        zelk_os_check_LeaveCriticalSection(&zelk_check_lock);
    } else if (object->waiters > 0) {
        zelk_check_decrement(&object->waiters);
    }
    if (thread->op_released_valid) zelk_check_now_held(thread, &thread->op_released);
    thread->op_released_valid = false;
    thread->waiting = 0;
    thread->op = ZELK_CHECK_OP_NONE;
    return result;
}

// The unwinding of pthread_exit or a cancel, before the handlers run: a
// handler whose record lies below this frame was pushed by a function that
// has returned without its pop.
void zelk_check_exiting(void *caller) {
    (void)caller;
    if (!zelk_check_ready || !zelk_cleanup_stack_key) return;
    zelk_check_thread *thread = zelk_check_self();
    if (!thread) return;
    zelk_check_settle(thread);
    char here;
    zelk_thread_t *record = thread->record;
    char *stack_low = record ? static_cast<char *>(record->stack_low) : nullptr;
    char *stack_high = stack_low ? stack_low + record->stack_size : nullptr;
    for (zelk_cleanup_t *cleanup =
             static_cast<zelk_cleanup_t *>(zelk_os_check_TlsGetValue(zelk_cleanup_stack_key->slot));
         cleanup; cleanup = cleanup->prev) {
        char *at = reinterpret_cast<char *>(cleanup);
        if (at >= &here) continue;  // a live frame's
        if (stack_low && (at < stack_low || at >= stack_high)) continue;  // not on the stack
        zelk_check_text text;
        zelk_check_begin(&text, "unbalanced cleanup handlers: ");
        zelk_check_put_thread(&text, thread);
        zelk_check_put(&text, record && record->state >= ZELK_STATE_CANCELING ? " is cancelled" : " exits");
        zelk_check_put(&text, " with a cleanup handler (routine at ");
        zelk_check_put_code(&text, reinterpret_cast<void *>(cleanup->routine));
        zelk_check_put(&text, " ) pushed by a function that has returned without its pop");
        zelk_check_emit(&text);
        return;
    }
}

bool zelk_check_own_thread(DWORD thread_id) {
    return thread_id != 0 && thread_id == zelk_check_watchdog_id;
}

void zelk_check_thread_ending(zelk_thread_t *record) {
    if (!zelk_check_ready) return;
    // A thread without a library record ends unseen unless it made a
    // checked call: it then has a slot to report from and to give back.
    zelk_check_thread *thread = record ? zelk_check_self() : zelk_check_thread_find();
    if (!thread) return;
    zelk_check_settle(thread);
    bool cancelled = record && record->state >= ZELK_STATE_CANCELING;
    if (thread->held_count > 0) {
        zelk_check_text text;
        int listed = 0;
        zelk_check_begin(&text, "");
        zelk_check_put_thread(&text, thread);
        zelk_check_put(&text, cancelled ? " is cancelled while it holds:" : " ends while it holds:");
        for (int at = 0; at < thread->held_count; ++at) {
            zelk_check_object *object = &zelk_check_objects[thread->held[at].object];
            if (object->kind == ZELK_CHECK_MUTEX && object->robust) continue;
            zelk_check_line(&text);
            zelk_check_put_side(&text, object, thread->held[at].side);
            zelk_check_put(&text, " locked at ");
            zelk_check_put_code(&text, thread->held[at].caller);
            ++listed;
        }
        if (listed > 0) zelk_check_emit(&text);
        for (int at = 0; at < thread->held_count; ++at) {
            zelk_check_object *object = &zelk_check_objects[thread->held[at].object];
            if (thread->held[at].side == ZELK_CHECK_READ) continue;
            if (object->holder == zelk_check_slot_of(thread)) object->holder = ZELK_CHECK_HOLDER_ENDED;
        }
    }
    if (zelk_cleanup_stack_key && zelk_os_check_TlsGetValue(zelk_cleanup_stack_key->slot)) {
        zelk_cleanup_t *cleanup =
            static_cast<zelk_cleanup_t *>(zelk_os_check_TlsGetValue(zelk_cleanup_stack_key->slot));
        zelk_check_text text;
        zelk_check_begin(&text, "unbalanced cleanup handlers: ");
        zelk_check_put_thread(&text, thread);
        zelk_check_put(&text, " ends with a cleanup handler (routine at ");
        zelk_check_put_code(&text, reinterpret_cast<void *>(cleanup->routine));
        zelk_check_put(&text, " ) still pushed");
        zelk_check_emit(&text);
    }
    thread->held_count = 0;
    thread->record = nullptr;
    (void)zelk_os_check_TlsSetValue(zelk_check_tls, nullptr);
    thread->thread_id = 0;  // the slot is free from here
}

#endif  // ZELK_CHECKED
