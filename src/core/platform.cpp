// The testing half of the platform layer: call counters, the fault plan and the
// live balances behind zelk_testing_*. The product build compiles none of it.
//
// Counters and plan entries are 32-bit words changed with interlocked
// operations only; no lock is taken, so counting never changes lock order.
#ifdef ZELK_TESTING

#include "core/platform.h"

namespace {

struct zelk_fault_plan {
    volatile LONG countdown;  // calls still to pass before the first failure; 0: no plan
    volatile LONG failures;   // failures still to make once the countdown has run out
};

volatile LONG zelk_call_counts[ZELK_OP_COUNT];
zelk_fault_plan zelk_fault_plans[ZELK_OP_COUNT];
volatile LONG zelk_fault_thread;  // 0: the plan applies to every thread
volatile LONG zelk_failed_calls;
volatile LONG zelk_live_balance[3];

// The one hold of zelk_testing_hold: op is -1 when none is planned.
struct zelk_hold_plan {
    volatile LONG op;
    volatile LONG countdown;  // calls of op still to pass, this one included
    volatile LONG thread_id;  // 0: any thread
    HANDLE reached;
    HANDLE release;
};
zelk_hold_plan zelk_hold = {-1, 0, 0, nullptr, nullptr};

volatile LONG zelk_jitter_every[ZELK_OP_COUNT];  // 0: no jitter for the op

void zelk_platform_hold(zelk_op op) {
    if (zelk_hold.op != op) return;
    LONG only_thread = zelk_hold.thread_id;
    if (only_thread != 0 && (DWORD)only_thread != GetCurrentThreadId()) return;
    if (InterlockedDecrement(&zelk_hold.countdown) != 0) return;
    InterlockedExchange(&zelk_hold.op, -1);
    SetEvent(zelk_hold.reached);
    WaitForSingleObject(zelk_hold.release, 60000);
}

constexpr int zelk_op_kinds[] = {
#define ZELK_OP_KIND(name, kind) ZELK_KIND_##kind,
    ZELK_PLATFORM_OPS(ZELK_OP_KIND)
#undef ZELK_OP_KIND
};
const char *const zelk_op_names[] = {
#define ZELK_OP_NAME(name, kind) #name,
    ZELK_PLATFORM_OPS(ZELK_OP_NAME)
#undef ZELK_OP_NAME
};
static_assert(sizeof zelk_op_kinds / sizeof zelk_op_kinds[0] == ZELK_OP_COUNT, "one kind per op");

}  // namespace

bool zelk_platform_call(zelk_op op) {
    LONG calls = InterlockedIncrement(&zelk_call_counts[op]);
    zelk_platform_hold(op);
    LONG every = zelk_jitter_every[op];
    if (every > 0 && calls % every == 0) Sleep(1);
    zelk_fault_plan &plan = zelk_fault_plans[op];
    if (plan.failures <= 0) return false;
    LONG only_thread = zelk_fault_thread;
    if (only_thread != 0 && (DWORD)only_thread != GetCurrentThreadId()) return false;
    if (plan.countdown > 0 && InterlockedDecrement(&plan.countdown) > 0) return false;
    if (InterlockedDecrement(&plan.failures) < 0) {
        InterlockedIncrement(&plan.failures);
        return false;
    }
    InterlockedIncrement(&zelk_failed_calls);
    return true;
}

void zelk_platform_balance(zelk_resource resource, long delta) {
    InterlockedExchangeAdd(&zelk_live_balance[resource], delta);
}

extern "C" {

void zelk_testing_reset(void) {
    for (int op = 0; op < ZELK_OP_COUNT; ++op) {
        InterlockedExchange(&zelk_fault_plans[op].failures, 0);
        InterlockedExchange(&zelk_fault_plans[op].countdown, 0);
        InterlockedExchange(&zelk_call_counts[op], 0);
    }
    InterlockedExchange(&zelk_fault_thread, 0);
    InterlockedExchange(&zelk_failed_calls, 0);
    InterlockedExchange(&zelk_hold.op, -1);
    for (int op = 0; op < ZELK_OP_COUNT; ++op) InterlockedExchange(&zelk_jitter_every[op], 0);
}

void zelk_testing_jitter(int op, long every) {
    if (op < 0 || op >= ZELK_OP_COUNT) return;
    InterlockedExchange(&zelk_jitter_every[op], every > 0 ? every : 0);
}

void zelk_testing_hold(int op, long nth, unsigned long thread_id, void *reached, void *release) {
    InterlockedExchange(&zelk_hold.op, -1);
    if (op < 0 || op >= ZELK_OP_COUNT) return;
    zelk_hold.reached = reached;
    zelk_hold.release = release;
    InterlockedExchange(&zelk_hold.thread_id, (LONG)thread_id);
    InterlockedExchange(&zelk_hold.countdown, nth > 0 ? nth : 1);
    InterlockedExchange(&zelk_hold.op, op);
}

long zelk_testing_count(int op) {
    if (op < 0 || op >= ZELK_OP_COUNT) return -1;
    return InterlockedExchangeAdd(&zelk_call_counts[op], 0);
}

long zelk_testing_count_kind(int kind) {
    long total = 0;
    for (int op = 0; op < ZELK_OP_COUNT; ++op)
        if (zelk_op_kinds[op] == kind) total += InterlockedExchangeAdd(&zelk_call_counts[op], 0);
    return total;
}

void zelk_testing_fail(int op, long nth, long times) {
    if (op < 0 || op >= ZELK_OP_COUNT) return;
    InterlockedExchange(&zelk_fault_plans[op].failures, 0);
    InterlockedExchange(&zelk_fault_plans[op].countdown, nth > 0 ? nth : 1);
    InterlockedExchange(&zelk_fault_plans[op].failures, times > 0 ? times : 0);
}

void zelk_testing_fail_only_on_thread(unsigned long thread_id) {
    InterlockedExchange(&zelk_fault_thread, (LONG)thread_id);
}

long zelk_testing_failed(void) { return InterlockedExchangeAdd(&zelk_failed_calls, 0); }

long zelk_testing_live(int resource) {
    if (resource < 0 || resource > 2) return -1;
    return InterlockedExchangeAdd(&zelk_live_balance[resource], 0);
}

const char *zelk_testing_op_name(int op) {
    return op >= 0 && op < ZELK_OP_COUNT ? zelk_op_names[op] : "";
}

}  // extern "C"

#endif  // ZELK_TESTING
