/* Shared between the C translation unit and its C++ driver. */
#ifndef ZELK_TESTS_CLEANUP_MACROS_H
#define ZELK_TESTS_CLEANUP_MACROS_H

#ifdef __cplusplus
extern "C" {
#endif

struct macro_trace {
    int order[4];
    int runs;
    int next_id;
    int depth;
    int empty_after;
};

void c_cleanup_macros(struct macro_trace *trace);
void *c_exit_inside_macros(void *arg);

#ifdef __cplusplus
}
#endif

#endif
