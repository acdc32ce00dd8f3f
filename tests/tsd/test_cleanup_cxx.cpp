// The cleanup macros in C++: a block left by an exception (or by return)
// runs its handler and leaves nothing of its dead frame on the stack, while
// exit and cancellation still run the handlers through the stack, once each
// and newest first. Exit and cancellation leave the frames with longjmp, so
// the destructors of C++ objects in those frames do not run: that is checked
// here too, as the behaviour programs see.
#include <catch2/catch.hpp>

#include <string.h>

#include "zelk_test.h"

namespace {

struct journal {
    int order[8];
    int runs;
    int destructor_runs;
    // The stack's top once the blocks are left: its routine and its prev.
    void (*top_routine)(void *);
    zelk_cleanup_t *below_top;
    int top_read;
    volatile LONG ready;
    HANDLE never;
};

struct tagged {
    journal *j;
    int id;
};

void note(void *arg) {
    tagged *t = static_cast<tagged *>(arg);
    t->j->order[t->j->runs++] = t->id;
}

// An object with a destructor, alive in the frames that exit or cancel leave.
struct counted {
    journal *j;
    explicit counted(journal *owner) : j(owner) {}
    ~counted() { j->destructor_runs++; }
};

struct thrown {};

enum leave_by { THROW, RETURN };

void leave_two_blocks(journal *j, leave_by how) {
    tagged outer = {j, 1};
    tagged inner = {j, 2};
    pthread_cleanup_push(note, &outer);
    pthread_cleanup_push(note, &inner);
    if (how == THROW) throw thrown();
    if (how == RETURN) return;
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
}

// Reads the top without changing the stack.
zelk_cleanup_t *stack_top() {
    zelk_cleanup_t *top = zelk_pop_cleanup(0);
    if (top) (void)zelk_push_cleanup(top, top->routine, top->arg);
    return top;
}

struct left_block {
    journal j;
    leave_by how;
    int exited_handler_runs;
};

void count_exit_handler(void *arg) { static_cast<left_block *>(arg)->exited_handler_runs++; }

void *leave_then_exit(void *arg) {
    left_block *b = static_cast<left_block *>(arg);
    pthread_cleanup_push(count_exit_handler, b);
    try {
        leave_two_blocks(&b->j, b->how);
    } catch (const thrown &) {
    }
    zelk_cleanup_t *top = stack_top();
    if (top) {
        b->j.top_read = 1;
        b->j.top_routine = top->routine;
        b->j.below_top = top->prev;
    }
    // The stack must hold this function's record only: a stale record of the
    // left blocks would be run here, on a frame that is gone.
    pthread_exit(reinterpret_cast<void *>(4));
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a C++ cleanup block left by an exception or a return runs its handlers and leaves the stack as it was") {
#if defined(__clang__) && defined(__i386__)
    // clang for 32-bit mingw, linked against this toolchain's GCC runtime,
    // catches no C++ exception at all (a throw caught in the same function
    // ends the program with abort): only the return is checked there.
    leave_by how = GENERATE(RETURN);
#else
    leave_by how = GENERATE(THROW, RETURN);
#endif
    CAPTURE(how == THROW ? "exception" : "return");
    left_block b;
    memset(&b, 0, sizeof b);
    b.how = how;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, leave_then_exit, &b) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == reinterpret_cast<void *>(4));
    REQUIRE(b.j.runs == 2);
    CHECK(b.j.order[0] == 2);
    CHECK(b.j.order[1] == 1);
    CHECK(b.j.top_read == 1);
    CHECK(b.j.top_routine == count_exit_handler);
    CHECK(b.j.below_top == nullptr);
    CHECK(b.exited_handler_runs == 1);
}

TEST_CASE("a C++ cleanup block popped normally runs its handler only when asked") {
    int execute = GENERATE(0, 1);
    CAPTURE(execute);
    journal j;
    memset(&j, 0, sizeof j);
    tagged t = {&j, 1};
    {
        pthread_cleanup_push(note, &t);
        pthread_cleanup_pop(execute);
    }
    CHECK(j.runs == execute);
    CHECK(stack_top() == nullptr);
}

namespace {

enum end_by { EXIT, CANCEL };

struct ending {
    journal j;
    end_by how;
};

void *end_inside_blocks(void *arg) {
    ending *e = static_cast<ending *>(arg);
    tagged first = {&e->j, 1};
    tagged second = {&e->j, 2};
    counted outer_object(&e->j);
    pthread_cleanup_push(note, &first);
    counted inner_object(&e->j);
    pthread_cleanup_push(note, &second);
    if (e->how == EXIT) pthread_exit(reinterpret_cast<void *>(6));
    InterlockedExchange(&e->j.ready, 1);
    (void)pthreadCancelableWait(e->j.never);  // the cancel is acted on here
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("in C++ exit and cancellation run the cleanup handlers once, newest first, and no destructor of the frames left") {
    end_by how = GENERATE(EXIT, CANCEL);
    CAPTURE(how == EXIT ? "pthread_exit" : "cancel");
    ending e;
    memset(&e, 0, sizeof e);
    e.how = how;
    e.j.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(e.j.never != nullptr);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, end_inside_blocks, &e) == 0);
    if (how == CANCEL) {
        REQUIRE(zt_wait_for_flag(&e.j.ready));
        CHECK(pthread_cancel(thread) == 0);
    }
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == (how == EXIT ? reinterpret_cast<void *>(6) : PTHREAD_CANCELED));
    REQUIRE(e.j.runs == 2);
    CHECK(e.j.order[0] == 2);
    CHECK(e.j.order[1] == 1);
    CHECK(e.j.destructor_runs == 0);
    CloseHandle(e.j.never);
}
