// The static library attaches itself. A program linked with libzelk.a gets a
// TLS callback that Windows calls at the moments it would call a DLL's entry
// point: process attach before main, thread detach as each thread ends, thread
// detach and process detach at the end. A program that also calls the explicit
// entry points changes nothing by it: a second process attach only probes
// again, and a later detach finds nothing left to do.
//
// The callback sits in the .CRT$XLB section, which the C run time's TLS
// directory (_tls_used) walks. internal.h references zelk_tls_callback_entry
// from every object of the static library, so the linker always keeps this one.
#ifdef ZELK_STATIC

#include "core/internal.h"

namespace {

void NTAPI zelk_tls_callback(PVOID module, DWORD reason, PVOID reserved) {
    (void)module;
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        pthread_zelk_process_attach_np();
        break;
    case DLL_THREAD_DETACH:
        pthread_zelk_thread_detach_np();
        break;
    case DLL_PROCESS_DETACH:
        pthread_zelk_thread_detach_np();
        pthread_zelk_process_detach_np();
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {
// The run time's TLS directory: referencing it makes sure the image has one.
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK zelk_tls_callback_entry =
    zelk_tls_callback;
__attribute__((used)) const void *const zelk_tls_directory_anchor = &_tls_used;
}

#endif  // ZELK_STATIC
