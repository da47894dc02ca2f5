// Philox4x32-10 counter-based generator and its per-history streams.
#include <cstdio>

#include "context.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr uint32_t PHILOX_M0 = 0xD2511F53u;  // round multipliers
constexpr uint32_t PHILOX_M1 = 0xCD9E8D57u;
constexpr uint32_t PHILOX_W0 = 0x9E3779B9u;  // key increments (golden ratio, sqrt(3) - 1)
constexpr uint32_t PHILOX_W1 = 0xBB67AE85u;
constexpr int PHILOX_ROUNDS = 10;
constexpr double TWO_POW_M32 = 1.0 / 4294967296.0;

// Block counter of the history's stream as one 64-bit number, and back.
inline uint64_t blockCount(const uint32_t counter[4]) {
    return static_cast<uint64_t>(counter[0]) | (static_cast<uint64_t>(counter[1]) << 32);
}
inline void setBlockCount(uint32_t counter[4], uint64_t n) {
    counter[0] = static_cast<uint32_t>(n);
    counter[1] = static_cast<uint32_t>(n >> 32);
}

#if defined(__SSE2__)
constexpr double TWO_POW_31_PLUS_HALF = 2147483648.5;  // 2^31 + 0.5: undoes the sign flip and centres the draw
constexpr uint32_t SIGN_BIT = 0x80000000u;

// The four words of a block, held in the four 32-bit lanes [c0, c1, c2, c3],
// become (u + 0.5) 2^-32.  SSE2 converts signed words only: u - 2^31 is
// converted (exactly) and 2^31 + 0.5 added back, which gives u + 0.5 exactly
// as the scalar conversion does.
inline void storeDraws(__m128i words, double out[4]) {
    const __m128i flipped = _mm_xor_si128(words, _mm_set1_epi32(static_cast<int>(SIGN_BIT)));
    const __m128d lo = _mm_cvtepi32_pd(flipped);
    const __m128d hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(flipped, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128d offset = _mm_set1_pd(TWO_POW_31_PLUS_HALF);
    const __m128d scale = _mm_set1_pd(TWO_POW_M32);
    _mm_storeu_pd(out, _mm_mul_pd(_mm_add_pd(lo, offset), scale));
    _mm_storeu_pd(out + 2, _mm_mul_pd(_mm_add_pd(hi, offset), scale));
}

// Two Philox blocks at once, one per 128-bit register, interleaved so that
// their rounds overlap.  In a round the unsigned 32 x 32 -> 64-bit products
// c0 M0 and c2 M1 come from the even lanes; the new state
// [hi(c2 M1) ^ c1 ^ k0, lo(c2 M1), hi(c0 M0) ^ c3 ^ k1, lo(c0 M0)] is the
// products' words in reverse order XOR the odd lanes shifted down XOR the key.
void philoxTwoBlocks(const uint32_t counterA[4], const uint32_t counterB[4], const uint32_t key[2], double outA[4],
                     double outB[4]) {
    const __m128i mul = _mm_set_epi32(0, static_cast<int>(PHILOX_M1), 0, static_cast<int>(PHILOX_M0));
    const __m128i bump = _mm_set_epi32(0, static_cast<int>(PHILOX_W1), 0, static_cast<int>(PHILOX_W0));
    __m128i k = _mm_set_epi32(0, static_cast<int>(key[1]), 0, static_cast<int>(key[0]));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counterA));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counterB));
    for (int round = 0; round < PHILOX_ROUNDS; ++round) {
        if (round > 0) k = _mm_add_epi32(k, bump);
        const __m128i pa = _mm_shuffle_epi32(_mm_mul_epu32(a, mul), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i pb = _mm_shuffle_epi32(_mm_mul_epu32(b, mul), _MM_SHUFFLE(0, 1, 2, 3));
        a = _mm_xor_si128(_mm_xor_si128(pa, _mm_srli_epi64(a, 32)), k);
        b = _mm_xor_si128(_mm_xor_si128(pb, _mm_srli_epi64(b, 32)), k);
    }
    storeDraws(a, outA);
    storeDraws(b, outB);
}
#else
void philoxTwoBlocks(const uint32_t counterA[4], const uint32_t counterB[4], const uint32_t key[2], double outA[4],
                     double outB[4]) {
    uint32_t a[4], b[4];
    philoxBlock(counterA, key, a);
    philoxBlock(counterB, key, b);
    for (int i = 0; i < 4; ++i) {
        outA[i] = (static_cast<double>(a[i]) + 0.5) * TWO_POW_M32;
        outB[i] = (static_cast<double>(b[i]) + 0.5) * TWO_POW_M32;
    }
}
#endif
}  // namespace

void philoxBlock(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]) {
    uint32_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
    uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < PHILOX_ROUNDS; ++round) {
        if (round > 0) {
            k0 += PHILOX_W0;
            k1 += PHILOX_W1;
        }
        const uint64_t p0 = static_cast<uint64_t>(PHILOX_M0) * c0;
        const uint64_t p1 = static_cast<uint64_t>(PHILOX_M1) * c2;
        const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1 ^ k0;
        const uint32_t n1 = static_cast<uint32_t>(p1);
        const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3 ^ k1;
        const uint32_t n3 = static_cast<uint32_t>(p0);
        c0 = n0;
        c1 = n1;
        c2 = n2;
        c3 = n3;
    }
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = c3;
}

// The buffer takes the block of the current counter, which then advances.
// Blocks are made in pairs: the second of a pair waits in `ahead` for the
// next refill (a new history discards it).
void rngRefill(RngState& rng) {
    const uint64_t n = blockCount(rng.counter);
    if (rng.haveAhead) {
        for (int i = 0; i < 4; ++i) rng.buffer[i] = rng.ahead[i];
        rng.haveAhead = 0;
    } else {
        uint32_t following[4] = {0, 0, rng.counter[2], rng.counter[3]};
        setBlockCount(following, n + 1);
        philoxTwoBlocks(rng.counter, following, rng.key, rng.buffer, rng.ahead);
        rng.haveAhead = 1;
    }
    setBlockCount(rng.counter, n + 1);
    rng.next = 0;
}

void readRngSeeds(int32_t seeds[2]) {
    const char* value = findInputItem("rng seeds");
    if (value == nullptr) tslFail("Tessul:input:missingRngSeeds", "Can not find 'rng seeds' key on input file.");
    char buffer[MXITEMTEXT];
    std::snprintf(buffer, sizeof buffer, "%s", value);
    int a = 0, b = 0;
    if (std::sscanf(buffer, "%d %d", &a, &b) != 2)
        tslFail("Tessul:input:badRngSeeds", "Could not parse two integers from 'rng seeds'.");
    seeds[0] = a;
    seeds[1] = b;
}

void initRngState(RngState& rng, const int32_t seeds[2], bool announce) {
    rng.key[0] = static_cast<uint32_t>(seeds[0]);
    rng.key[1] = static_cast<uint32_t>(seeds[1]);
    rng.counter[0] = rng.counter[1] = 0;
    rng.counter[2] = rng.counter[3] = 0xFFFFFFFFu;  // no history uses this stream
    rng.next = 4;
    rng.haveAhead = 0;
    for (double& b : rng.buffer) b = 0.0;
    for (double& b : rng.ahead) b = 0.0;
    if (announce) std::fprintf(stderr, "RNG : Philox4x32-10, key = %d %d\n", seeds[0], seeds[1]);
}
