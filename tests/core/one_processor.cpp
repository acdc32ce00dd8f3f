// Run with the process on one processor (cmake/one-processor): the process
// may use one processor of a machine that has several.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

int set_bits(DWORD_PTR mask) {
    int bits = 0;
    for (DWORD word = static_cast<DWORD>(mask); word; word &= word - 1) ++bits;
    return bits;
}

}  // namespace

TEST_CASE("a process restricted to one processor counts one, while the bus lock follows the machine") {
    DWORD_PTR process_mask = 0, system_mask = 0;
    REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    REQUIRE(set_bits(process_mask) == 1);  // the restriction reached the process
    INFO("system mask " << system_mask);

    CHECK(pthread_num_processors_np() == 1);
    // The process mask may be widened later, so the built-in compare-exchange
    // keeps its bus lock wherever the machine has more than one processor.
    CHECK(zelk_testing_global("multiprocessor") == (set_bits(system_mask) > 1 ? 1 : 0));
    // Nothing can run while a waiter spins: waits sleep at once.
    CHECK(zelk_testing_global("spin_turns") == 0);
}
