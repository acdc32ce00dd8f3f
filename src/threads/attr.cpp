// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_attr_init(pthread_attr_t *attr) { (void)attr; return ENOSYS; }
int pthread_attr_destroy(pthread_attr_t *attr) { (void)attr; return ENOSYS; }
int pthread_attr_getdetachstate(const pthread_attr_t *attr, int *detachstate) { (void)attr; (void)detachstate; return ENOSYS; }
int pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate) { (void)attr; (void)detachstate; return ENOSYS; }
int pthread_attr_getstackaddr(const pthread_attr_t *attr, void **stackaddr) { (void)attr; (void)stackaddr; return ENOSYS; }
int pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr) { (void)attr; (void)stackaddr; return ENOSYS; }
int pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) { (void)attr; (void)stacksize; return ENOSYS; }
int pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) { (void)attr; (void)stacksize; return ENOSYS; }
int pthread_attr_getscope(const pthread_attr_t *attr, int *contentionscope) { (void)attr; (void)contentionscope; return ENOSYS; }
int pthread_attr_setscope(pthread_attr_t *attr, int contentionscope) { (void)attr; (void)contentionscope; return ENOSYS; }
int pthread_attr_getschedpolicy(const pthread_attr_t *attr, int *policy) { (void)attr; (void)policy; return ENOSYS; }
int pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy) { (void)attr; (void)policy; return ENOSYS; }
int pthread_attr_getschedparam(const pthread_attr_t *attr, struct sched_param *param) { (void)attr; (void)param; return ENOSYS; }
int pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param) { (void)attr; (void)param; return ENOSYS; }
int pthread_attr_getinheritsched(const pthread_attr_t *attr, int *inheritsched) { (void)attr; (void)inheritsched; return ENOSYS; }
int pthread_attr_setinheritsched(pthread_attr_t *attr, int inheritsched) { (void)attr; (void)inheritsched; return ENOSYS; }
}
