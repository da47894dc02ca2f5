// Philox4x32-10 counter-based generator and its per-history streams, and the
// fast transport mode's cheaper stream seeded from it.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "context.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TESSUL_RNG_AVX2 1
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

// Makes RNG_BUFFER / 4 consecutive blocks of the history's stream, from block
// number n on, as draws: out[4 k + i] is word i of block n + k, (u + 0.5) 2^-32.
using BlockMaker = void (*)(const RngState& rng, uint64_t n, double* out);
constexpr int REFILL_BLOCKS = RNG_BUFFER / 4;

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
constexpr int SSE2_BLOCKS = 2;
void makeBlocksSse2(const RngState& rng, uint64_t n, double* out) {
    const int c2 = static_cast<int>(rng.counter[2]), c3 = static_cast<int>(rng.counter[3]);
    const __m128i mul = _mm_set_epi32(0, static_cast<int>(PHILOX_M1), 0, static_cast<int>(PHILOX_M0));
    const __m128i bump = _mm_set_epi32(0, static_cast<int>(PHILOX_W1), 0, static_cast<int>(PHILOX_W0));
    __m128i k = _mm_set_epi32(0, static_cast<int>(rng.key[1]), 0, static_cast<int>(rng.key[0]));
    __m128i a = _mm_set_epi32(c3, c2, static_cast<int>(n >> 32), static_cast<int>(n));
    __m128i b = _mm_set_epi32(c3, c2, static_cast<int>((n + 1) >> 32), static_cast<int>(n + 1));
    for (int round = 0; round < PHILOX_ROUNDS; ++round) {
        if (round > 0) k = _mm_add_epi32(k, bump);
        const __m128i pa = _mm_shuffle_epi32(_mm_mul_epu32(a, mul), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i pb = _mm_shuffle_epi32(_mm_mul_epu32(b, mul), _MM_SHUFFLE(0, 1, 2, 3));
        a = _mm_xor_si128(_mm_xor_si128(pa, _mm_srli_epi64(a, 32)), k);
        b = _mm_xor_si128(_mm_xor_si128(pb, _mm_srli_epi64(b, 32)), k);
    }
    storeDraws(a, out);
    storeDraws(b, out + 4);
}
#else
constexpr int SSE2_BLOCKS = 2;
void makeBlocksSse2(const RngState& rng, uint64_t n, double* out) {
    for (int b = 0; b < SSE2_BLOCKS; ++b) {
        uint32_t counter[4] = {0, 0, rng.counter[2], rng.counter[3]};
        setBlockCount(counter, n + static_cast<uint64_t>(b));
        uint32_t words[4];
        philoxBlock(counter, rng.key, words);
        for (int i = 0; i < 4; ++i) out[4 * b + i] = (static_cast<double>(words[i]) + 0.5) * TWO_POW_M32;
    }
}
#endif

#if defined(TESSUL_RNG_AVX2)
// Four blocks at once on processors with AVX2 (chosen at run time: the
// extension itself is built for the baseline instruction set): each 256-bit
// register holds two blocks, one per 128-bit half, and every instruction of
// the round acts on the halves separately exactly as in makeBlocksSse2.
constexpr int AVX2_BLOCKS = 4;
static_assert(AVX2_BLOCKS == REFILL_BLOCKS, "a refill is one group of four blocks");
__attribute__((target("avx2"))) void makeBlocksAvx2(const RngState& rng, uint64_t n, double* out) {
    const int c2 = static_cast<int>(rng.counter[2]), c3 = static_cast<int>(rng.counter[3]);
    const int m0 = static_cast<int>(PHILOX_M0), m1 = static_cast<int>(PHILOX_M1);
    const int w0 = static_cast<int>(PHILOX_W0), w1 = static_cast<int>(PHILOX_W1);
    const int k0 = static_cast<int>(rng.key[0]), k1 = static_cast<int>(rng.key[1]);
    const __m256i mul = _mm256_set_epi32(0, m1, 0, m0, 0, m1, 0, m0);
    const __m256i bump = _mm256_set_epi32(0, w1, 0, w0, 0, w1, 0, w0);
    __m256i k = _mm256_set_epi32(0, k1, 0, k0, 0, k1, 0, k0);
    const auto lo = [n](uint64_t d) { return static_cast<int>(n + d); };
    const auto hi = [n](uint64_t d) { return static_cast<int>((n + d) >> 32); };
    __m256i a = _mm256_set_epi32(c3, c2, hi(1), lo(1), c3, c2, hi(0), lo(0));
    __m256i b = _mm256_set_epi32(c3, c2, hi(3), lo(3), c3, c2, hi(2), lo(2));
    for (int round = 0; round < PHILOX_ROUNDS; ++round) {
        if (round > 0) k = _mm256_add_epi32(k, bump);
        const __m256i pa = _mm256_shuffle_epi32(_mm256_mul_epu32(a, mul), _MM_SHUFFLE(0, 1, 2, 3));
        const __m256i pb = _mm256_shuffle_epi32(_mm256_mul_epu32(b, mul), _MM_SHUFFLE(0, 1, 2, 3));
        a = _mm256_xor_si256(_mm256_xor_si256(pa, _mm256_srli_epi64(a, 32)), k);
        b = _mm256_xor_si256(_mm256_xor_si256(pb, _mm256_srli_epi64(b, 32)), k);
    }
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(SIGN_BIT));
    const __m256d offset = _mm256_set1_pd(TWO_POW_31_PLUS_HALF);
    const __m256d scale = _mm256_set1_pd(TWO_POW_M32);
    const __m256i fa = _mm256_xor_si256(a, sign);
    const __m256i fb = _mm256_xor_si256(b, sign);
    const __m128i blocks[AVX2_BLOCKS] = {_mm256_castsi256_si128(fa), _mm256_extracti128_si256(fa, 1),
                                         _mm256_castsi256_si128(fb), _mm256_extracti128_si256(fb, 1)};
    for (int j = 0; j < AVX2_BLOCKS; ++j)
        _mm256_storeu_pd(out + 4 * j, _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(blocks[j]), offset), scale));
}

#endif

// A refill's blocks from the two-block maker.
void makeRefillSse2(const RngState& rng, uint64_t n, double* out) {
    for (int k = 0; k < REFILL_BLOCKS; k += SSE2_BLOCKS) makeBlocksSse2(rng, n + static_cast<uint64_t>(k), out + 4 * k);
}

// ---------------------------------------------------------------------------
// The fast stream.  Per history, four xoshiro256++ generators (Blackman and
// Vigna, "Scrambled linear pseudorandom number generators", ACM TOMS 47, 2021)
// run side by side as the four lanes of a vector; a step gives one 64-bit
// output per lane, each output two draws (low then high 32-bit half), lane by
// lane.  Their 4 x 256 bits of state are filled, when the history's first draw
// is asked for, by SplitMix64 from the two 64-bit halves of the history's first
// Philox block: the state is a pure function of the key and the history index
// (so of no thread count), two histories never share a state (the block is a
// bijection of the counter, SplitMix64's output function a bijection of its
// argument), and no generator's state is all zero (its four words are four
// outputs of one SplitMix64 sequence, all different).
// ---------------------------------------------------------------------------
constexpr int FAST_LANES = 4;
constexpr int FAST_STEPS = RNG_BUFFER / (2 * FAST_LANES);  // steps per refill
static_assert(FAST_STEPS * 2 * FAST_LANES == RNG_BUFFER, "a refill is whole steps of all lanes");

inline uint64_t splitMix64(uint64_t& z) {
    z += 0x9E3779B97F4A7C15ull;
    uint64_t x = z;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Word j of lane l is output 2 j + l / 2 of the SplitMix64 sequence started
// at the block's low half (even lanes) or its high half (odd lanes).
void seedFastStream(RngState& rng) {
    uint32_t words[4];
    philoxBlock(rng.counter, rng.key, words);
    uint64_t z[2] = {static_cast<uint64_t>(words[0]) | (static_cast<uint64_t>(words[1]) << 32),
                     static_cast<uint64_t>(words[2]) | (static_cast<uint64_t>(words[3]) << 32)};
    for (int j = 0; j < 4; ++j)
        for (int l = 0; l < FAST_LANES; ++l) rng.fastState[j][l] = splitMix64(z[l & 1]);
}

inline uint64_t rotl64(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

using FastMaker = void (*)(uint64_t state[4][4], double* out);

void makeFastPortable(uint64_t s[4][4], double* out) {
    for (int step = 0; step < FAST_STEPS; ++step) {
        for (int l = 0; l < FAST_LANES; ++l) {
            const uint64_t r = rotl64(s[0][l] + s[3][l], 23) + s[0][l];
            const uint64_t t = s[1][l] << 17;
            s[2][l] ^= s[0][l];
            s[3][l] ^= s[1][l];
            s[1][l] ^= s[2][l];
            s[0][l] ^= s[3][l];
            s[2][l] ^= t;
            s[3][l] = rotl64(s[3][l], 45);
            double* d = out + 2 * (FAST_LANES * step + l);
            d[0] = (static_cast<double>(static_cast<uint32_t>(r)) + 0.5) * TWO_POW_M32;
            d[1] = (static_cast<double>(static_cast<uint32_t>(r >> 32)) + 0.5) * TWO_POW_M32;
        }
    }
}

#if defined(TESSUL_RNG_AVX2)
// The four lanes in one register; the eight 32-bit halves of a step's outputs
// lie in the register in draw order and convert as the Philox words do.
__attribute__((target("avx2"))) inline __m256i rotl64x4(__m256i x, int k) {
    return _mm256_or_si256(_mm256_slli_epi64(x, k), _mm256_srli_epi64(x, 64 - k));
}
__attribute__((target("avx2"))) void makeFastAvx2(uint64_t s[4][4], double* out) {
    __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0]));
    __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[1]));
    __m256i s2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[2]));
    __m256i s3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[3]));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(SIGN_BIT));
    const __m256d offset = _mm256_set1_pd(TWO_POW_31_PLUS_HALF);
    const __m256d scale = _mm256_set1_pd(TWO_POW_M32);
    for (int step = 0; step < FAST_STEPS; ++step) {
        const __m256i r = _mm256_add_epi64(rotl64x4(_mm256_add_epi64(s0, s3), 23), s0);
        const __m256i t = _mm256_slli_epi64(s1, 17);
        s2 = _mm256_xor_si256(s2, s0);
        s3 = _mm256_xor_si256(s3, s1);
        s1 = _mm256_xor_si256(s1, s2);
        s0 = _mm256_xor_si256(s0, s3);
        s2 = _mm256_xor_si256(s2, t);
        s3 = rotl64x4(s3, 45);
        const __m256i f = _mm256_xor_si256(r, sign);
        double* d = out + 2 * FAST_LANES * step;
        _mm256_storeu_pd(d, _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(f)), offset), scale));
        _mm256_storeu_pd(
            d + 4, _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(f, 1)), offset), scale));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s[0]), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s[1]), s1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s[2]), s2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s[3]), s3);
}
#endif

// The makers of this processor (chosen once, at load time: the extension is
// built for the baseline instruction set).  Which maker runs never changes a
// draw.
struct RngMakers {
    BlockMaker blocks;
    FastMaker fast;
};
RngMakers chooseMakers() {
#if defined(TESSUL_RNG_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {makeBlocksAvx2, makeFastAvx2};
#endif
    return {makeRefillSse2, makeFastPortable};
}
const RngMakers gMakers = chooseMakers();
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

// The buffer takes RNG_BUFFER draws and the counter advances by RNG_BUFFER / 4:
// in the standard stream the four blocks from the current counter on (which
// maker makes them changes no word), in the fast stream two steps of the
// history's generators, seeded first when the history has drawn nothing yet.
void rngRefill(RngState& rng) {
    const uint64_t n = blockCount(rng.counter);
    if (rng.stream == RNG_STREAM_STANDARD) {
        gMakers.blocks(rng, n, rng.buffer);
    } else {
        if (n == 0) seedFastStream(rng);
        (rng.stream == RNG_STREAM_FAST ? gMakers.fast : makeFastPortable)(rng.fastState, rng.buffer);
    }
    setBlockCount(rng.counter, n + RNG_BUFFER / 4);
    rng.next = 0;
}

namespace {
// One seed at p: a whole decimal integer that fits in a 32-bit word, read as
// signed (-2147483648 to 2147483647) or unsigned (up to 4294967295, the same
// key word as its signed twin).  p moves past it.
bool readSeed(const char*& p, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
    if (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    p = end;
    return true;
}
}  // namespace

// Two whole numbers and nothing else: "5 6 junk" or "5 6.0" once gave the
// seeds of their beginning, and "4294967296 1" a wrapped key, without a word:
// the run then went under other seeds than the user believed.
void readRngSeeds(int32_t seeds[2]) {
    const char* value = findInputItem("rng seeds");
    if (value == nullptr) tslFail("Tessul:input:missingRngSeeds", "Can not find 'rng seeds' key on input file.");
    char buffer[MXITEMTEXT];
    std::snprintf(buffer, sizeof buffer, "%s", value);
    const char* p = buffer;
    int32_t a = 0, b = 0;
    bool ok = readSeed(p, a) && readSeed(p, b);
    while (ok && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!ok || *p != '\0') tslFail("Tessul:input:badRngSeeds", "Could not parse two integers from 'rng seeds'.");
    seeds[0] = a;
    seeds[1] = b;
}

void initRngState(RngState& rng, const int32_t seeds[2], bool announce, RngStream stream) {
    rng.key[0] = static_cast<uint32_t>(seeds[0]);
    rng.key[1] = static_cast<uint32_t>(seeds[1]);
    rng.counter[0] = rng.counter[1] = 0;
    rng.counter[2] = rng.counter[3] = 0xFFFFFFFFu;  // no history uses this stream
    rng.next = RNG_BUFFER;
    rng.stream = stream;
    for (double& b : rng.buffer) b = 0.0;
    for (auto& word : rng.fastState)
        for (uint64_t& lane : word) lane = 0;
    if (announce) tslPrintError("RNG : Philox4x32-10, key = %d %d\n", seeds[0], seeds[1]);
}
