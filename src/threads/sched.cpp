// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

int zelk_set_thread_priority(pthread_t thread, int policy, int priority) { (void)thread; (void)policy; (void)priority; return ENOSYS; }

extern "C" {
int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param) { (void)thread; (void)policy; (void)param; return ENOSYS; }
int pthread_getschedparam(pthread_t thread, int *policy, struct sched_param *param) { (void)thread; (void)policy; (void)param; return ENOSYS; }
int sched_get_priority_max(int policy) { (void)policy; return ENOSYS; }
int sched_get_priority_min(int policy) { (void)policy; return ENOSYS; }
int sched_setscheduler(int pid, int policy, const struct sched_param *param) { (void)pid; (void)policy; (void)param; return ENOSYS; }
int sched_getscheduler(int pid) { (void)pid; return ENOSYS; }
int sched_yield(void) { return ENOSYS; }
}
