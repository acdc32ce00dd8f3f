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
void WINAPI quserex_trampoline(PAPCFUNC routine, ULONG_PTR data) {
    InterlockedIncrement(&runs);
    routine(data);
    ExitThread(0);
}

#ifdef _WIN64
// The arguments cannot travel in registers: a thread suspended in a system
// call gets its volatile registers back from the call's return, whatever its
// new context says. They are put on its stack instead, in the home space of
// the frame (8 and 16 above the return address slot), and this entry loads
// them into Rcx and Rdx and jumps on with the stack as it came.
void quserex_trampoline_entry();
__asm__(".text\n"
        ".globl quserex_trampoline_entry\n"
        "quserex_trampoline_entry:\n"
        "    movq 8(%rsp), %rcx\n"
        "    movq 16(%rsp), %rdx\n"
        "    jmp quserex_trampoline\n");
#endif

// The target is suspended by the caller.
DWORD WINAPI QueueUserAPCEx(PAPCFUNC routine, HANDLE thread, DWORD data) {
    InterlockedIncrement(&calls);
    CONTEXT context;
    ZeroMemory(&context, sizeof context);
#ifdef _WIN64
    // A call frame below the interrupted stack, 8 below a 16-byte boundary as
    // after a call: return address slot (never used), then the home space,
    // whose first two words carry the arguments to quserex_trampoline_entry.
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context)) return 0;
    DWORD64 *frame = reinterpret_cast<DWORD64 *>(((context.Rsp - 64) & ~static_cast<DWORD64>(15)) - 8);
    frame[0] = 0;
    frame[1] = reinterpret_cast<DWORD64>(routine);
    frame[2] = data;
    context.Rsp = reinterpret_cast<DWORD64>(frame);
    context.Rip = reinterpret_cast<DWORD64>(&quserex_trampoline_entry);
#else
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
#endif
    return SetThreadContext(thread, &context) ? 1 : 0;
}

}  // extern "C"
