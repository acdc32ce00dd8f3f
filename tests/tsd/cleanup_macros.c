/* The cleanup macros as a C program uses them: nested pairs in one scope,
 * popped with and without execution. Compiled as C, called from the C++ driver. */
#include <pthread.h>

#include "cleanup_macros.h"

static void append(void *arg) {
    struct macro_trace *trace = (struct macro_trace *)arg;
    trace->order[trace->runs++] = trace->next_id;
}

static void mark_inner(void *arg) {
    struct macro_trace *trace = (struct macro_trace *)arg;
    trace->next_id = 2;
    append(trace);
}

static void mark_outer(void *arg) {
    struct macro_trace *trace = (struct macro_trace *)arg;
    trace->next_id = 1;
    append(trace);
}

static void mark_skipped(void *arg) {
    struct macro_trace *trace = (struct macro_trace *)arg;
    trace->next_id = 9;
    append(trace);
}

void c_cleanup_macros(struct macro_trace *trace) {
    int depth = 0;
    pthread_cleanup_push(mark_outer, trace);
    depth++;
    pthread_cleanup_push(mark_skipped, trace);
    pthread_cleanup_push(mark_inner, trace);
    depth++;
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(1);
    trace->depth = depth;
    trace->empty_after = zelk_pop_cleanup(1) == 0;
}

void *c_exit_inside_macros(void *arg) {
    struct macro_trace *trace = (struct macro_trace *)arg;
    pthread_cleanup_push(mark_outer, trace);
    pthread_cleanup_push(mark_inner, trace);
    pthread_exit(trace);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return 0;
}
