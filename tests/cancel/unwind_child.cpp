// Child program of the unwinding-code test: unwinds with the code named in
// ZELK_UNWIND_CODE, or does nothing when it is not set.
#include <catch2/catch.hpp>

#include <stdlib.h>

#include "zelk_test.h"

extern "C" __declspec(dllimport) void zelk_testing_unwind(int code);

TEST_CASE("unwind with the code from the environment") {
    char text[32];
    DWORD length = GetEnvironmentVariableA("ZELK_UNWIND_CODE", text, sizeof text);
    if (length == 0 || length >= sizeof text) return;
    zelk_testing_unwind(atoi(text));
    ExitProcess(7);  // zelk_unwind returned: a status that a failed test never gives
}
