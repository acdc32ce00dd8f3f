// Processor affinity: the set macros, a thread's processors set and read
// back, the processors a new thread starts on, sets outside the process's
// mask, and sched_getcpu.
#include <catch2/catch.hpp>

#include "threads_test.h"

namespace {

// Reads the mask afresh on each call. Bit n stands for processor n, and the system-wide mask is
// fetched only because the call demands a place for it. A failed call ends the running test case
// through REQUIRE.
DWORD_PTR process_mask() {
    DWORD_PTR process = 0, system = 0;
    REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    return process;
}

// Scans up from bit 0, so a mask of 0b1100 gives 2. An empty mask gives -1; callers that shift by
// the result therefore need a mask with at least one bit.
int lowest_processor(DWORD_PTR mask) {
    // The bound follows the pointer width, 32 or 64 bits. The 1 is widened before the shift
    // because shifting a plain int that far would be undefined.
    for (int cpu = 0; cpu < (int)(8 * sizeof mask); ++cpu)
        if (mask & ((DWORD_PTR)1 << cpu)) return cpu;
    return -1;
}

// Bits past the width of a Windows mask stay clear, so the result can be compared as a whole, with
// CPU_EQUAL, against a set the library filled in.
cpu_set_t set_of(DWORD_PTR mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < (int)(8 * sizeof mask); ++cpu)
        if (mask & ((DWORD_PTR)1 << cpu)) CPU_SET(cpu, &set);
    return set;
}

// The mask Windows applies to a thread: set it to itself and read the old one.
DWORD_PTR windows_mask(pthread_t thread) {
    HANDLE handle = (HANDLE)pthread_getw32threadhandle_np(thread);
    // Windows returns a thread's mask only as the previous value of a set. The process mask serves
    // as the temporary value, and the next call puts the old one back, so for a moment the thread
    // may run on all the process's processors.
    DWORD_PTR old = SetThreadAffinityMask(handle, process_mask());
    SetThreadAffinityMask(handle, old);
    return old;
}

}  // namespace

TEST_CASE("the set macros name processors by bit") {
    cpu_set_t set;
    CPU_ZERO(&set);
    CHECK(CPU_COUNT(&set) == 0);
    CPU_SET(0, &set);
    // 33 lies beyond the first 32 bits, so a macro that kept to one 32-bit word would lose it or
    // fold it onto processor 1.
    CPU_SET(33, &set);
    CPU_SET(CPU_SETSIZE - 1, &set);
    CPU_SET(CPU_SETSIZE, &set);  // outside the set: no effect
    CHECK(CPU_COUNT(&set) == 3);
    CHECK(CPU_ISSET(33, &set));
    CHECK_FALSE(CPU_ISSET(32, &set));
    CHECK_FALSE(CPU_ISSET(CPU_SETSIZE, &set));
    CPU_CLR(33, &set);
    CHECK_FALSE(CPU_ISSET(33, &set));
    cpu_set_t other;
    CPU_ZERO(&other);
    CPU_SET(0, &other);
    CPU_SET(CPU_SETSIZE - 1, &other);
    CHECK(CPU_EQUAL(&set, &other));
    CHECK(sizeof(cpu_set_t) == CPU_SETSIZE / 8);
}

TEST_CASE("a thread runs on the processors it was given, and reads them back") {
    DWORD_PTR allowed = process_mask();
    // A mask with one bit set. Where the process has just one processor it equals the full mask,
    // and the narrowing checks then tell less.
    DWORD_PTR one = (DWORD_PTR)1 << lowest_processor(allowed);
    parked_thread parked;

    cpu_set_t got;
    REQUIRE(pthread_getaffinity_np(parked.thread, sizeof got, &got) == 0);
    cpu_set_t all = set_of(allowed);
    CHECK(CPU_EQUAL(&got, &all));

    cpu_set_t single = set_of(one);
    REQUIRE(pthread_setaffinity_np(parked.thread, sizeof single, &single) == 0);
    // Asks Windows rather than the library, so a set that was merely remembered and never applied
    // would fail here.
    CHECK(windows_mask(parked.thread) == one);
    REQUIRE(pthread_getaffinity_np(parked.thread, sizeof got, &got) == 0);
    CHECK(CPU_EQUAL(&got, &single));
    CHECK(windows_mask(parked.thread) == one);  // reading changed nothing

    // A change made behind the library's back is what the next read reports.
    HANDLE handle = (HANDLE)pthread_getw32threadhandle_np(parked.thread);
    REQUIRE(SetThreadAffinityMask(handle, allowed));
    REQUIRE(pthread_getaffinity_np(parked.thread, sizeof got, &got) == 0);
    CHECK(CPU_EQUAL(&got, &all));
}

TEST_CASE("sets that are empty, too small or outside the process's mask are refused") {
    DWORD_PTR allowed = process_mask();
    parked_thread parked;
    cpu_set_t set;
    CPU_ZERO(&set);
    CHECK(pthread_setaffinity_np(parked.thread, sizeof set, &set) == EINVAL);
    CHECK(pthread_setaffinity_np(parked.thread, sizeof set, nullptr) == EINVAL);
    // The set is no longer empty, but its one member is the first processor number a Windows mask
    // has no bit for.
    CPU_SET(8 * sizeof(DWORD_PTR), &set);  // beyond any Windows mask
    CHECK(pthread_setaffinity_np(parked.thread, sizeof set, &set) == EINVAL);
    // Stays -1 when the process may use every processor a mask can name; the checks that need an
    // outside processor are then skipped.
    int outside = -1;
    for (int cpu = 0; cpu < (int)(8 * sizeof allowed); ++cpu)
        if (!(allowed & ((DWORD_PTR)1 << cpu))) {
            outside = cpu;
            break;
        }
    if (outside >= 0) {
        // Holds every allowed processor plus one outside, so quietly trimming the set to the
        // allowed part would show up as a wrong success.
        cpu_set_t bad = set_of(allowed);
        CPU_SET(outside, &bad);
        CHECK(pthread_setaffinity_np(parked.thread, sizeof bad, &bad) == EINVAL);
        pthread_attr_t attr;
        REQUIRE(pthread_attr_init(&attr) == 0);
        CHECK(pthread_attr_setaffinity_np(&attr, sizeof bad, &bad) == EINVAL);
        pthread_attr_destroy(&attr);
    }
    CHECK(windows_mask(parked.thread) == allowed);  // every refusal left the thread alone
    cpu_set_t got;
    CHECK(pthread_getaffinity_np(parked.thread, 0, &got) == EINVAL);
    CHECK(pthread_getaffinity_np(parked.thread, sizeof got, nullptr) == EINVAL);

    pthread_t stale;
    REQUIRE(pthread_create(&stale, nullptr, parked_thread::body, nullptr) == 0);
    REQUIRE(zt_join(stale));
    // A valid set, so ESRCH can only come from the thread, which has already been joined.
    cpu_set_t all = set_of(allowed);
    CHECK(pthread_setaffinity_np(stale, sizeof all, &all) == ESRCH);
    CHECK(pthread_getaffinity_np(stale, sizeof got, &got) == ESRCH);
}

TEST_CASE("a new thread starts on the processors its attributes name") {
    DWORD_PTR allowed = process_mask();
    DWORD_PTR one = (DWORD_PTR)1 << lowest_processor(allowed);
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    cpu_set_t got;
    REQUIRE(pthread_attr_getaffinity_np(&attr, sizeof got, &got) == 0);
    cpu_set_t all = set_of(allowed);
    CHECK(CPU_EQUAL(&got, &all));  // unset: the process's processors
    cpu_set_t single = set_of(one);
    REQUIRE(pthread_attr_setaffinity_np(&attr, sizeof single, &single) == 0);
    REQUIRE(pthread_attr_getaffinity_np(&attr, sizeof got, &got) == 0);
    CHECK(CPU_EQUAL(&got, &single));
    {
        // No affinity call is made on this thread before the check, so its mask can only come from
        // the attributes. The inner scope ends the object before the attributes are destroyed.
        parked_thread parked(&attr);
        CHECK(windows_mask(parked.thread) == one);
        REQUIRE(pthread_getaffinity_np(parked.thread, sizeof got, &got) == 0);
        CHECK(CPU_EQUAL(&got, &single));
    }
    REQUIRE(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE("sched_getcpu names a processor of the caller's mask") {
    DWORD_PTR one = (DWORD_PTR)1 << lowest_processor(process_mask());
    HANDLE self = GetCurrentThread();
    DWORD_PTR old = SetThreadAffinityMask(self, one);
    // Zero means the call failed and the mask is unchanged, so leaving here skips no restore.
    REQUIRE(old != 0);
    Sleep(0);  // let the scheduler move the thread there
    int cpu = sched_getcpu();
    // The test's own thread was pinned, so its mask goes back before the result is checked.
    SetThreadAffinityMask(self, old);
    CHECK(cpu == lowest_processor(one));
}

TEST_CASE("sched_getaffinity and sched_setaffinity act on the calling thread for pid 0 and the process's id") {
    DWORD_PTR process = process_mask();
    int lowest = lowest_processor(process);
    const int pids[] = {0, (int)GetCurrentProcessId()};
    for (int pid : pids) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(lowest, &one);
        CHECK(sched_setaffinity(pid, sizeof one, &one) == 0);
        CHECK(windows_mask(pthread_self()) == ((DWORD_PTR)1 << lowest));
        cpu_set_t read;
        CHECK(sched_getaffinity(pid, sizeof read, &read) == 0);
        CHECK(CPU_EQUAL(&read, &one));
        // Widening again lets the second pid start from the full mask; otherwise its narrowing
        // could pass without doing anything.
        cpu_set_t all = set_of(process);
        CHECK(sched_setaffinity(pid, sizeof all, &all) == 0);
        CHECK(windows_mask(pthread_self()) == process);
    }
}

TEST_CASE("sched_getaffinity and sched_setaffinity refuse other pids, empty or foreign sets and short sizes") {
    DWORD_PTR process = process_mask();
    cpu_set_t set = set_of(process);
    // These calls return -1 and put the reason in errno, unlike the pthread functions, which
    // return it. Clearing errno first keeps an earlier failure from satisfying the check.
    errno = 0;
    CHECK(sched_getaffinity(-7, sizeof set, &set) == -1);
    CHECK(errno == ESRCH);
    errno = 0;
    CHECK(sched_setaffinity((int)GetCurrentProcessId() + 4, sizeof set, &set) == -1);
    CHECK(errno == ESRCH);
    cpu_set_t empty;
    CPU_ZERO(&empty);
    errno = 0;
    CHECK(sched_setaffinity(0, sizeof empty, &empty) == -1);
    CHECK(errno == EINVAL);
    int outside = -1;
    for (int cpu = 0; cpu < (int)(8 * sizeof process); ++cpu)
        if (!(process & ((DWORD_PTR)1 << cpu))) { outside = cpu; break; }
    if (outside >= 0) {
        cpu_set_t foreign;
        CPU_ZERO(&foreign);
        CPU_SET(outside, &foreign);
        errno = 0;
        CHECK(sched_setaffinity(0, sizeof foreign, &foreign) == -1);
        CHECK(errno == EINVAL);
    }
    errno = 0;
    CHECK(sched_getaffinity(0, 0, &set) == -1);
    CHECK(errno == EINVAL);
    CHECK(windows_mask(pthread_self()) == process);
}

TEST_CASE("allocated sets hold the processors asked for and combine with and, or and xor") {
    const size_t count = 2000;
    size_t size = CPU_ALLOC_SIZE(count);
    CHECK(size % sizeof(unsigned long) == 0);
    CHECK(size * 8 >= count);
    // The size is rounded up to whole words and no further: with 32-bit words, 2000 processors
    // take 63 words, 252 bytes or 2016 bits, which is below 2032.
    CHECK(size * 8 < count + 8 * sizeof(unsigned long));
    cpu_set_t *a = CPU_ALLOC(count), *b = CPU_ALLOC(count), *r = CPU_ALLOC(count);
    REQUIRE(a);
    REQUIRE(b);
    REQUIRE(r);
    CPU_ZERO_S(size, a);
    CPU_ZERO_S(size, b);
    CPU_SET_S(1, size, a);
    CPU_SET_S(1999, size, a);
    CPU_SET_S(1999, size, b);
    CPU_SET_S(5, size, b);
    CPU_SET_S(8 * size, size, a);  // beyond the set: ignored
    CHECK(CPU_COUNT_S(size, a) == 2);
    // With a = {1, 1999} and b = {5, 1999}, and gives {1999}, or gives {1, 5, 1999} and xor gives
    // {1, 5}. The result set needs no zeroing, as each operation overwrites it.
    CPU_AND_S(size, r, a, b);
    CHECK(CPU_COUNT_S(size, r) == 1);
    CHECK(CPU_ISSET_S(1999, size, r));
    CPU_OR_S(size, r, a, b);
    CHECK(CPU_COUNT_S(size, r) == 3);
    CPU_XOR_S(size, r, a, b);
    CHECK(CPU_COUNT_S(size, r) == 2);
    CHECK(CPU_ISSET_S(1, size, r));
    CHECK(CPU_ISSET_S(5, size, r));
    CHECK(!CPU_ISSET_S(1999, size, r));
    CHECK(!CPU_EQUAL_S(size, a, b));
    CPU_FREE(a);
    CPU_FREE(b);
    CPU_FREE(r);

    cpu_set_t x, y, z;
    CPU_ZERO(&x);
    CPU_ZERO(&y);
    CPU_SET(0, &x);
    CPU_SET(3, &y);
    CPU_OR(&z, &x, &y);
    CHECK(CPU_COUNT(&z) == 2);
    CPU_AND(&z, &x, &y);
    CHECK(CPU_COUNT(&z) == 0);
    // The destination is also an operand here. It is empty after the and, so xor with x must give
    // x itself.
    CPU_XOR(&z, &z, &x);
    CHECK(CPU_EQUAL(&z, &x));
}
