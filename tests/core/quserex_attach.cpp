// Attach with QUSEREX.DLL present (the stand-in of tests/support/quserex lies
// next to this program): the DLL is kept and feature bit 2 set when it has
// QueueUserAPCEx and an Init that succeeds, and attach and detach hold exactly
// one reference on it.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

constexpr long both_features = ZT_KERNEL_CAS_FEATURE | ZELK_FEATURE_QUEUE_USER_APC_EX;
// QUSEREX, and KERNEL32 where its compare-exchange is in use.
constexpr long both_modules = 1 + ZT_KERNEL_CAS_MODULES;

long features() { return zelk_testing_global("features"); }
long modules() { return zelk_testing_live(ZELK_LIVE_MODULES); }

}  // namespace

TEST_CASE("with QUSEREX.DLL present attach keeps it, sets feature bit 2 and holds one reference per DLL") {
    CHECK(features() == both_features);
    CHECK(pthread_zelk_test_features_np(both_features) == 1);
    CHECK(modules() == both_modules);

    // A second attach probes again without piling up references.
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(features() == both_features);
    CHECK(modules() == both_modules);

    // Detach looks up the DLL's Fini and gives back every reference.
    zelk_testing_reset();
    CHECK(pthread_zelk_process_detach_np() == TRUE);
    CHECK(modules() == 0);
    CHECK(zelk_testing_count(ZELK_OP_GetProcAddress) == 1);
    CHECK(zelk_testing_count(ZELK_OP_FreeLibrary) == both_modules);
    CHECK(pthread_zelk_process_attach_np() == TRUE);
    CHECK(features() == both_features);
    CHECK(modules() == both_modules);
}

TEST_CASE("QUSEREX.DLL that does not load or lacks a routine is not kept and leaves bit 2 clear") {
    // Lookups of an attach while attached, in order: QueueUserAPCEx_Fini (the
    // earlier attach's reference is given back first), then
    // InterlockedCompareExchange, QueueUserAPCEx, QueueUserAPCEx_Init. Loads:
    // KERNEL32.DLL, then QUSEREX.DLL.
    struct { int op; long nth; const char *what; } cases[] = {
        {ZELK_OP_LoadLibraryA, 2, "QUSEREX.DLL does not load"},
        {ZELK_OP_GetProcAddress, 3, "no QueueUserAPCEx"},
        {ZELK_OP_GetProcAddress, 4, "no QueueUserAPCEx_Init"},
    };
    for (auto &c : cases) {
        INFO(c.what);
        zelk_testing_reset();
        zelk_testing_fail(c.op, c.nth, 1);
        CHECK(pthread_zelk_process_attach_np() == TRUE);
        CHECK(zelk_testing_failed() == 1);
        zelk_testing_reset();
        CHECK(features() == ZT_KERNEL_CAS_FEATURE);
        CHECK(modules() == ZT_KERNEL_CAS_MODULES);  // KERNEL32 only, where it is kept

        CHECK(pthread_zelk_process_attach_np() == TRUE);
        CHECK(features() == both_features);
        CHECK(modules() == both_modules);
    }
}
