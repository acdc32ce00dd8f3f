/* C11 threads as a C11 program writes them: thread_local variables, a
 * statically initialised once_flag, and threads started with an int result.
 * Compiled as C11; called from the C++ driver (test_c11_threads.cpp). */
#include <threads.h>
#include <windows.h>
#include <pthread.h>

#include "c11_threads_c.h"

/* Bounds the joins: true when the thread ended within the tests' patience. */
static int ended_in_time(thrd_t thread) {
    pthread_t same;
    same.record = thread.record;
    same.reuse_count = thread.reuse_count;
    return WaitForSingleObject(pthread_getw32threadhandle_np(same), 10000) == WAIT_OBJECT_0;
}

static thread_local int tl_number = -1;
static thread_local const char *tl_name = "initial";
static once_flag c_once = ONCE_FLAG_INIT;
static struct c11_c_report *current_report;

struct c_worker {
    int index;
    struct c11_c_report *report;
};
static struct c_worker workers[C11_C_THREADS];
/* The workers are all alive at once before any of them ends, so no two of
 * them can be given the same thread-local block one after the other. */
static mtx_t arrival_lock;
static int arrived;

static void count_once(void) { current_report->once_runs++; }

static int c_worker_body(void *arg) {
    struct c_worker *worker = (struct c_worker *)arg;
    struct timespec nap = {0, 1000000};
    int round;
    worker->report->fresh[worker->index] = tl_number == -1 && tl_name[0] == 'i';
    worker->report->slot[worker->index] = &tl_number;
    tl_number = worker->index;
    tl_name = "worker";
    call_once(&c_once, count_once);
    (void)mtx_lock(&arrival_lock);
    arrived++;
    (void)mtx_unlock(&arrival_lock);
    /* Let the other workers write theirs meanwhile: a few naps, and then
     * until all have come (bounded: 10 s). */
    for (round = 0; round < 10000; ++round) {
        int all;
        thrd_yield();
        (void)thrd_sleep(&nap, 0);
        (void)mtx_lock(&arrival_lock);
        all = arrived == C11_C_THREADS;
        (void)mtx_unlock(&arrival_lock);
        if (all && round >= 5) break;
    }
    worker->report->kept[worker->index] = tl_number == worker->index && tl_name[0] == 'w';
    return worker->index;
}

void c11_c_thread_local_run(struct c11_c_report *report) {
    thrd_t threads[C11_C_THREADS];
    int i;
    current_report = report;
    arrived = 0;
    if (mtx_init(&arrival_lock, mtx_plain) != thrd_success) return;
    tl_number = 100;
    tl_name = "main";
    for (i = 0; i < C11_C_THREADS; ++i) {
        workers[i].index = i;
        workers[i].report = report;
        if (thrd_create(&threads[i], c_worker_body, &workers[i]) != thrd_success) break;
        report->started++;
    }
    for (i = 0; i < report->started; ++i) {
        int result = -1;
        if (!ended_in_time(threads[i])) continue;
        if (thrd_join(threads[i], &result) == thrd_success && result == i) report->joined++;
    }
    report->main_kept = tl_number == 100 && tl_name[0] == 'm';
    mtx_destroy(&arrival_lock);
}
