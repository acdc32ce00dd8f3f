/* Shared between the C11 translation unit of the C11 thread tests and its
 * C++ driver. */
#ifndef ZELK_TESTS_C11_THREADS_C_H
#define ZELK_TESTS_C11_THREADS_C_H

#ifdef __cplusplus
extern "C" {
#endif

#define C11_C_THREADS 4

/* What each thread saw of its own thread_local variables. */
struct c11_c_report {
    int started;                         /* threads thrd_create started */
    int joined;                          /* threads joined with their own index as result */
    int kept[C11_C_THREADS];             /* 1: the thread read back the values it wrote */
    const void *slot[C11_C_THREADS];     /* the address of its thread_local int */
    int fresh[C11_C_THREADS];            /* 1: its variables started at their initial values */
    int main_kept;                       /* 1: the main thread's own values are untouched */
    int once_runs;                       /* runs of the routine given to call_once */
};

void c11_c_thread_local_run(struct c11_c_report *report);

#ifdef __cplusplus
}
#endif

#endif
