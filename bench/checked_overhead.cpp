// The checked build's cost against the release build's, on three paths:
// an uncontended lock and unlock, a hand-off between two threads (a mutex
// and a condition variable passing a turn back and forth) and a thread's
// create and join. The same program runs beside zelk.dll and beside
// zelk-checked.dll put in its place (scripts/bench-checked); it prints one
// line per path, in nanoseconds per operation, the best of five runs.
#include <pthread.h>

#include <stdio.h>
#include <windows.h>

namespace {

double now_ns() {
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
int turn;
int rounds;

double uncontended(int count) {
    double start = now_ns();
    for (int n = 0; n < count; ++n) {
        pthread_mutex_lock(&lock);
        pthread_mutex_unlock(&lock);
    }
    return (now_ns() - start) / count;
}

void *pass_turns(void *arg) {
    int self = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int n = 0; n < rounds; ++n) {
        pthread_mutex_lock(&lock);
        while (turn != self) pthread_cond_wait(&turn_changed, &lock);
        turn = 1 - self;
        pthread_cond_signal(&turn_changed);
        pthread_mutex_unlock(&lock);
    }
    return nullptr;
}

double hand_off(int count) {
    rounds = count;
    turn = 0;
    pthread_t other;
    double start = now_ns();
    pthread_create(&other, nullptr, pass_turns, reinterpret_cast<void *>(1));
    pass_turns(reinterpret_cast<void *>(0));
    pthread_join(other, nullptr);
    return (now_ns() - start) / (2.0 * count);
}

void *nothing(void *) { return nullptr; }

double create_join(int count) {
    double start = now_ns();
    for (int n = 0; n < count; ++n) {
        pthread_t thread;
        pthread_create(&thread, nullptr, nothing, nullptr);
        pthread_join(thread, nullptr);
    }
    return (now_ns() - start) / count;
}

template <typename Measure>
double best_of_five(Measure measure, int count) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        double cost = measure(count);
        if (cost < best) best = cost;
    }
    return best;
}

}  // namespace

int main() {
    printf("uncontended lock+unlock %.1f\n", best_of_five(uncontended, 1000000));
    printf("contended hand-off %.1f\n", best_of_five(hand_off, 20000));
    printf("create+join %.1f\n", best_of_five(create_join, 300));
    return 0;
}
