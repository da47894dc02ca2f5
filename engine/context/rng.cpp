// Philox4x32-10 counter-based generator and its per-history streams.
#include <cstdio>

#include "context.h"

namespace {
constexpr uint32_t PHILOX_M0 = 0xD2511F53u;  // round multipliers
constexpr uint32_t PHILOX_M1 = 0xCD9E8D57u;
constexpr uint32_t PHILOX_W0 = 0x9E3779B9u;  // key increments (golden ratio, sqrt(3) - 1)
constexpr uint32_t PHILOX_W1 = 0xBB67AE85u;
constexpr double TWO_POW_M32 = 1.0 / 4294967296.0;
}  // namespace

void philoxBlock(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]) {
    uint32_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
    uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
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

void rngRefill(RngState& rng) {
    uint32_t out[4];
    philoxBlock(rng.counter, rng.key, out);
    if (++rng.counter[0] == 0) ++rng.counter[1];
    for (int i = 0; i < 4; ++i) rng.buffer[i] = (static_cast<double>(out[i]) + 0.5) * TWO_POW_M32;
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
    for (double& b : rng.buffer) b = 0.0;
    if (announce) std::fprintf(stderr, "RNG : Philox4x32-10, key = %d %d\n", seeds[0], seeds[1]);
}
