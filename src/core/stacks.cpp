/*
 * The platform half of a stack of the caller's (pthread_attr_setstack, x64):
 * moving a thread onto the caller's memory and back, with the thread
 * information block describing the stack the thread is on.
 *
 * The x64 exception dispatcher and unwinder (Windows', and wine's) walk the
 * frames of the stack with the unwind tables and check every frame against
 * the block's StackLimit and StackBase. Wine also keeps its own handlers
 * (those of its __TRY blocks, the thread start's among them) in a chain at the
 * block's ExceptionList, and calls each one whose record lies below the frame
 * the walk has reached, taking the stack to be one range that grows down. Run
 * on memory above the system's stack, the thread would then have the system
 * stack's outermost handler (the unhandled-exception filter) called before
 * any frame of its own, and a C++ exception thrown there could not be caught.
 * So, for as long as the thread runs on the caller's memory:
 * - StackLimit and StackBase are that memory's, so that the walk stays on it;
 * - ExceptionList is an empty chain (the end marker), so that no handler of
 *   the system stack is called from it; handlers that wine code run on the
 *   caller's memory pushes go onto that chain and come off it again;
 * - the switch routine is the outermost frame: its unwind data is a machine
 *   frame (UWOP_PUSH_MACHFRAME) that names the return address and stack
 *   pointer on the system stack, so that an unwind can step back to it, and
 *   its exception handler does what the system's thread start does with an
 *   exception nothing on the stack handled: it asks the process's
 *   unhandled-exception filter (which lets a C++ exception nobody caught
 *   reach std::terminate) and ends the process when the filter says so.
 * The block is restored before the thread goes back to its system stack. Its
 * DeallocationStack is never changed: the system frees the stack it names
 * when the thread ends, however the thread ends (a thread that called
 * ExitThread while on the caller's memory must not have that memory freed).
 */
#include "core/platform.h"

#if defined(__x86_64__)

extern "C" void zelk_stack_switch_call(char *top, char *low, void (*body)(void *), void *argument);

extern "C" EXCEPTION_DISPOSITION zelk_stack_outer_handler(EXCEPTION_RECORD *record, void *frame,
                                                          CONTEXT *context, void *dispatch) {
    (void)frame;
    (void)dispatch;
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    EXCEPTION_POINTERS exception = {record, context};
    LONG answer = zelk_os_UnhandledExceptionFilter(&exception);
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return ExceptionContinueExecution;
    if (answer == EXCEPTION_EXECUTE_HANDLER)
        (void)zelk_os_TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
    // Past this frame the walk reaches the system stack, outside the bounds:
    // the exception is unhandled, as beyond the system's own outermost frame.
    return ExceptionContinueSearch;
}

// zelk_stack_switch_call(top, low, body, argument): rcx top (16-byte aligned),
// rdx low, r8 body, r9 argument. On the new stack, from top down:
//   top-40 .. top-8   machine frame: return address, 0, 0, caller's rsp, 0
//   top-48            saved ExceptionList
//   top-56            saved StackBase
//   top-64            saved StackLimit
//   top-96 .. top-64  the body's home area (rsp at the call: top-96)
// The thread block is at gs:0x30, with ExceptionList at 0, StackBase at 8 and
// StackLimit at 16.
__asm__(".text\n"
        ".globl zelk_stack_switch_call\n"
        ".def zelk_stack_switch_call; .scl 2; .type 32; .endef\n"
        ".seh_proc zelk_stack_switch_call\n"
        "zelk_stack_switch_call:\n"
        "    movq (%rsp), %r10\n"       // the return address
        "    leaq 8(%rsp), %r11\n"      // the caller's rsp once returned to
        "    movq %gs:0x30, %rax\n"
        "    movq %rcx, %rsp\n"
        "    pushq $0\n"
        "    pushq %r11\n"
        "    pushq $0\n"
        "    pushq $0\n"
        "    pushq %r10\n"
        "    .seh_pushframe\n"
        "    pushq (%rax)\n"
        "    pushq 8(%rax)\n"
        "    pushq 16(%rax)\n"
        "    subq $32, %rsp\n"
        "    .seh_stackalloc 56\n"
        "    .seh_handler zelk_stack_outer_handler, @except\n"
        "    .seh_endprologue\n"
        "    movq %rcx, 8(%rax)\n"      // StackBase: the top of the caller's memory
        "    movq %rdx, 16(%rax)\n"     // StackLimit: its low end
        "    movq $-1, (%rax)\n"        // ExceptionList: the empty chain
        "    movq %r9, %rcx\n"
        "    callq *%r8\n"
        "    movq %gs:0x30, %rax\n"
        "    movq 32(%rsp), %rcx\n"
        "    movq %rcx, 16(%rax)\n"
        "    movq 40(%rsp), %rcx\n"
        "    movq %rcx, 8(%rax)\n"
        "    movq 48(%rsp), %rcx\n"
        "    movq %rcx, (%rax)\n"
        "    movq 56(%rsp), %r10\n"
        "    movq 80(%rsp), %rsp\n"     // back on the calling stack
        "    jmpq *%r10\n"
        ".seh_endproc\n");

void zelk_os_run_on_stack(char *low, size_t size, void (*body)(void *), void *argument) {
    char *top = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(low + size) &
                                         ~static_cast<uintptr_t>(15));
    zelk_stack_switch_call(top, low, body, argument);
}

#endif
