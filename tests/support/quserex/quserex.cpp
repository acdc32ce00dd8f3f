// A stand-in QUSEREX.DLL for tests: the three routines the library looks up,
// plus counters a test reads to see that the library chose this route and used
// it. Like the real one it makes a thread call a routine with a datum once the
// thread runs again; it does so by moving the suspended thread's context onto
// a trampoline, so it supports only routines that do not return (the library
// passes one that unwinds the thread).
#include <windows.h>

static volatile LONG calls;  // QueueUserAPCEx calls
static volatile LONG runs;   // routines entered on their target thread

extern "C" {

BOOL WINAPI QueueUserAPCEx_Init(void) { return TRUE; }
BOOL WINAPI QueueUserAPCEx_Fini(void) { return TRUE; }
LONG WINAPI QueueUserAPCEx_Calls(void) { return InterlockedExchangeAdd(&calls, 0); }
LONG WINAPI QueueUserAPCEx_Runs(void) { return InterlockedExchangeAdd(&runs, 0); }

// Entered by the redirected thread as if called with (routine, data).
static void WINAPI quserex_trampoline(PAPCFUNC routine, ULONG_PTR data) {
    InterlockedIncrement(&runs);
    routine(data);
    ExitThread(0);
}

// The target is suspended by the caller.
DWORD WINAPI QueueUserAPCEx(PAPCFUNC routine, HANDLE thread, DWORD data) {
    InterlockedIncrement(&calls);
    CONTEXT context;
    ZeroMemory(&context, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context)) return 0;
    // A call frame below the interrupted stack: return address (never used),
    // then the two arguments.
    DWORD *frame = reinterpret_cast<DWORD *>(((context.Esp - 64) & ~15u) - 12);
    frame[0] = 0;
    frame[1] = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(routine));
    frame[2] = data;
    context.Esp = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(frame));
    context.Eip = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&quserex_trampoline));
    return SetThreadContext(thread, &context) ? 1 : 0;
}

}  // extern "C"
