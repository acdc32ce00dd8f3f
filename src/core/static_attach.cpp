// The static library attaches itself. A program linked with libzelk.a gets a
// TLS callback that Windows calls at the moments it would call a DLL's entry
// point: process attach before main, thread detach as each thread ends, thread
// detach and process detach at an unload (nothing at the end of the process).
// A program that also calls the explicit
// entry points changes nothing by it: a second process attach only probes
// again, and a later detach finds nothing left to do.
//
// The callback sits in the .CRT$XLB section, which the C run time's TLS
// directory (_tls_used) walks. internal.h references zelk_tls_callback_entry
// from every object of the static library, so the linker always keeps this one.
#ifdef ZELK_STATIC

#include "core/internal.h"

extern "C" const IMAGE_DOS_HEADER __ImageBase;

namespace {

// True when the image this library is linked into is a program, not a DLL:
// its TLS callbacks then see process attach on the process's first thread and
// process detach only as the process ends. Read from the image's own headers.
bool zelk_linked_into_program() {
    const IMAGE_DOS_HEADER *image = &__ImageBase;
    const IMAGE_NT_HEADERS *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        reinterpret_cast<const char *>(image) + image->e_lfanew);
    return (headers->FileHeader.Characteristics & IMAGE_FILE_DLL) == 0;
}

void NTAPI zelk_tls_callback(PVOID module, DWORD reason, PVOID reserved) {
    (void)module;
    // As for a DLL's entry point, a non-null reserved argument marks a load
    // with the process and a detach because the process ends.
    bool with_the_process = reserved != nullptr || zelk_linked_into_program();
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (with_the_process) zelk_note_main_thread();
        pthread_zelk_process_attach_np();
        break;
    case DLL_THREAD_DETACH:
        pthread_zelk_thread_detach_np();
        break;
    case DLL_PROCESS_DETACH:
        // The process is ending (see DllMain): nothing is done.
        if (with_the_process) break;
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
