// Thread names: what pthread_setname_np stores is what pthread_getname_np
// reads back from any thread, glibc's limits, and the name Windows shows to
// debuggers through SetThreadDescription.
#include <catch2/catch.hpp>

#include <string.h>
#include <wchar.h>

#include "threads_test.h"

namespace {

// The buffer holds 15 bytes and a terminator. Filling it with 'x' and measuring with strnlen makes
// a missing terminator show up as a 16-character string instead of a read past the end.
std::string name_of(pthread_t thread) {
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    REQUIRE(pthread_getname_np(thread, buffer, sizeof buffer) == 0);
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// What Windows shows for the thread, or "(none)" where it cannot tell.
typedef HRESULT(WINAPI *get_description_fn)(HANDLE, PWSTR *);
// GetThreadDescription is looked up at run time because older Windows versions lack it. A missing
// function and a failed call both give "(none)", which callers take as nothing to compare.
std::wstring description_of(pthread_t thread) {
    get_description_fn get = (get_description_fn)(void (*)())GetProcAddress(
        GetModuleHandleA("KERNEL32.DLL"), "GetThreadDescription");
    if (!get) return L"(none)";
    PWSTR text = nullptr;
    if (FAILED(get((HANDLE)pthread_getw32threadhandle_np(thread), &text))) return L"(none)";
    // The system allocates the text and the caller must release it with LocalFree, so it is copied
    // first.
    std::wstring copy(text);
    LocalFree(text);
    return copy;
}

struct self_naming {
    const char *name;
    int set_result;
    char read_back[16];
};

void *name_myself(void *arg) {
    self_naming *naming = (self_naming *)arg;
    naming->set_result = pthread_setname_np(pthread_self(), naming->name);
    pthread_getname_np(pthread_self(), naming->read_back, sizeof naming->read_back);
    return nullptr;
}

}  // namespace

TEST_CASE("a name set on a thread is read back from any thread, up to 15 bytes") {
    // The names are set one after another on the same thread, so "" also shows that a name can be
    // cleared, and the third one fills the limit exactly: 15 bytes plus the terminator make 16.
    static const char *const names[] = {"worker", "", "fifteen-bytes-x", "a b\tc", "second"};
    parked_thread parked;
    CHECK(name_of(parked.thread) == "");  // never named
    for (const char *name : names) {
        INFO("name \"" << name << "\"");
        REQUIRE(pthread_setname_np(parked.thread, name) == 0);
        CHECK(name_of(parked.thread) == name);
    }
}

TEST_CASE("a thread names itself, and the main thread can be named") {
    self_naming naming = {"self-named", -1, {0}};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, name_myself, &naming) == 0);
    REQUIRE(zt_join(thread));
    CHECK(naming.set_result == 0);
    CHECK(std::string(naming.read_back) == "self-named");

    // The main thread outlives this test, so its earlier name is saved here and put back at the
    // end.
    std::string before = name_of(pthread_self());
    REQUIRE(pthread_setname_np(pthread_self(), "main") == 0);
    CHECK(name_of(pthread_self()) == "main");
    REQUIRE(pthread_setname_np(pthread_self(), before.c_str()) == 0);
}

TEST_CASE("names and buffers beyond glibc's limits are refused and change nothing") {
    parked_thread parked;
    REQUIRE(pthread_setname_np(parked.thread, "kept") == 0);
    // 16 bytes and the terminator would need 17, one more than the limit. Neither this call nor
    // the null one may disturb "kept".
    CHECK(pthread_setname_np(parked.thread, "sixteen-bytes-xx") == ERANGE);
    CHECK(pthread_setname_np(parked.thread, nullptr) == EINVAL);
    CHECK(name_of(parked.thread) == "kept");

    // The buffer must hold the longest name, whatever the current one is.
    char small[15];
    memset(small, 'x', sizeof small);
    CHECK(pthread_getname_np(parked.thread, small, sizeof small) == ERANGE);
    CHECK(small[0] == 'x');
    // A size of 16 passes the length check, so EINVAL can only be due to the null buffer.
    CHECK(pthread_getname_np(parked.thread, nullptr, 16) == EINVAL);
}

TEST_CASE("a joined thread's handle is refused by both name calls") {
    self_naming naming = {"short-lived", -1, {0}};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, name_myself, &naming) == 0);
    REQUIRE(zt_join(thread));
    char buffer[16];
    CHECK(pthread_setname_np(thread, "late") == ESRCH);
    CHECK(pthread_getname_np(thread, buffer, sizeof buffer) == ESRCH);
}

TEST_CASE("Windows shows the name to debuggers where KERNEL32 can take it") {
    parked_thread parked;
    // Opened once the thread is parked, so the count covers the naming call and not the thread's
    // start.
    zt_call_window window;
    REQUIRE(pthread_setname_np(parked.thread, "seen-by-tools") == 0);
    if (GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "SetThreadDescription")) {
        CHECK(window.count(ZELK_OP_SetThreadDescription) == 1);
        std::wstring shown = description_of(parked.thread);
        if (shown != L"(none)") CHECK(shown == L"seen-by-tools");
    } else {
        CHECK(window.count(ZELK_OP_SetThreadDescription) == 0);
    }
}

TEST_CASE("a name Windows refuses is not kept, and the next one is") {
    parked_thread parked;
    REQUIRE(pthread_setname_np(parked.thread, "before") == 0);
    // Without this function in KERNEL32 there is no call to make fail, so the rest does not apply.
    if (!GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "SetThreadDescription")) return;
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_SetThreadDescription, 1, 1);
    int refused = pthread_setname_np(parked.thread, "refused");
    // The injected failure is cleared before the checks, so it cannot affect the later call that
    // must succeed.
    zelk_testing_reset();
    CHECK(refused == ENOMEM);
    CHECK(name_of(parked.thread) == "before");
    // A refused name must not block the thread from being named again.
    REQUIRE(pthread_setname_np(parked.thread, "after") == 0);
    CHECK(name_of(parked.thread) == "after");
}
