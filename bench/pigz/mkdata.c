/* Writes N mebibytes of mixed, deterministic test data to standard output,
   for scripts/port-pigz (built and run on the build host, not for Windows).

     mkdata N > file

   The data alternate, in stretches of 4 to 64 KiB chosen by a fixed-seed
   generator, between text made of words from a small vocabulary (compresses
   about 3:1), numeric records (about 4:1), random bytes (incompressible) and
   runs of one byte (compress to almost nothing), so that every compression
   thread of pigz meets each kind, and the same N always gives the same bytes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint64_t state = 0x9E3779B97F4A7C15u;

/* xorshift64*: small, fast, the same on every host. */
static uint32_t next(void) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (uint32_t)((state * 0x2545F4914F6CDD1Du) >> 32);
}

static const char *const words[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was",
    "with", "be", "by", "on", "not", "he", "this", "are", "or", "his", "from",
    "at", "which", "but", "have", "an", "had", "they", "you", "were", "their",
    "one", "all", "we", "can", "her", "has", "there", "been", "if", "more",
    "when", "will", "would", "who", "so", "no", "thread", "mutex", "lock",
    "condition", "variable", "compress", "block", "window", "dictionary",
};

int main(int argc, char **argv) {
    if (argc != 2 || atol(argv[1]) <= 0) {
        fprintf(stderr, "usage: mkdata MEBIBYTES > file\n");
        return 2;
    }
    long long left = atoll(argv[1]) * 1024 * 1024;
    static unsigned char buf[65536 + 64];
    const size_t nwords = sizeof words / sizeof words[0];
    while (left > 0) {
        size_t want = 4096 + next() % (65536 - 4096);
        if ((long long)want > left)
            want = (size_t)left;
        size_t n = 0;
        switch (next() % 8) {
            case 0: case 1: case 2: case 3: /* text */
                while (n < want) {
                    const char *w = words[next() % nwords];
                    while (*w && n < want) buf[n++] = (unsigned char)*w++;
                    if (n < want) buf[n++] = next() % 13 == 0 ? '\n' : ' ';
                }
                break;
            case 4: case 5: /* numeric records */
                while (n < want) {
                    int len = snprintf((char *)buf + n, 64, "%08u,%05u,%u\n",
                                       next() % 100000000u, next() % 2000u, next() % 7u);
                    n += (size_t)len;
                }
                n = want;
                break;
            case 6: /* random bytes */
                while (n < want) buf[n++] = (unsigned char)next();
                break;
            default: { /* a run */
                unsigned char c = (unsigned char)next();
                while (n < want) buf[n++] = c;
            }
        }
        if (fwrite(buf, 1, want, stdout) != want) {
            perror("mkdata");
            return 1;
        }
        left -= (long long)want;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
