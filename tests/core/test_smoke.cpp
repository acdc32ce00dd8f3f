/*
 * Calls the library once, so an unresolved symbol already fails the build.
 */
#include <catch2/catch.hpp>
#include <pthread.h>
TEST_CASE("the library links and answers") {
    CHECK(zelk_get_exception_services_code() == 0);
}
