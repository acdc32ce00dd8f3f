// STUB: placeholder; the core owner replaces this file.
#ifdef ZELK_TESTING
#include "core/internal.h"
extern "C" long zelk_testing_global(const char *name) { (void)name; return -1; }
#endif
