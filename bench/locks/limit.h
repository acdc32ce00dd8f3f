// The limits of a lock and unlock, shared by the mutex and spin-lock cases.
//
// Inline, two locked instructions back to back are the limit of any lock. A
// lock behind a call cannot reach it: a locked instruction waits until every
// store before it has reached the cache, and the call has just stored its
// return address (on x86 its argument too), so each locked instruction of a
// call pays for that drain, however little else the call does. The "behind a
// call" limit is the locked instruction alone in a function called the way a
// program calls an export of a DLL: through a pointer loaded from memory, as
// the import table's entry is, with the lock word's address as its one
// argument. It is what any exported lock costs at the least, and what zelk's
// lock functions are measured against; the inline pair is reported beside it.
#ifndef ZELK_BENCH_LOCKS_LIMIT_H
#define ZELK_BENCH_LOCKS_LIMIT_H

#include "../harness.h"

typedef LONG (*limit_fn)(LONG volatile *word);

// Each returns what its locked instruction found in the word.
__attribute__((noinline)) static inline LONG limit_exchange_take(LONG volatile *word) {
    return InterlockedExchange(word, 1);
}
__attribute__((noinline)) static inline LONG limit_exchange_release(LONG volatile *word) {
    return InterlockedExchange(word, 0);
}
__attribute__((noinline)) static inline LONG limit_compare_exchange_take(LONG volatile *word) {
    return InterlockedCompareExchange(word, 1, 0);
}
__attribute__((noinline)) static inline LONG limit_compare_exchange_release(LONG volatile *word) {
    return InterlockedCompareExchange(word, 0, 1);
}

// The pair of calls of one lock+unlock; the entries are read from memory once
// per run, as the compiler reads an import's entry once before the zelk loop.
struct limit_pair {
    limit_fn volatile take;
    limit_fn volatile release;
    LONG volatile word;
};

static run_result limit_called_pair(void *ctx, long n) {
    limit_pair *pair = (limit_pair *)ctx;
    limit_fn take = pair->take, release = pair->release;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        LONG taken = take(&pair->word);
        LONG held = release(&pair->word);
        if (taken != 0 || held != 1) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

#endif  // ZELK_BENCH_LOCKS_LIMIT_H
