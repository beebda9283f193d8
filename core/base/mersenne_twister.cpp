/*
 * Produces the MT19937 number sequence for a given key. The constructor mixes the key into 624
 * state words, next() hands them out one by one in tempered form, and twist() renews the whole
 * block when it is used up. below() draws from next(), so each redraw also advances the sequence.
 * The arithmetic relies on unsigned 32-bit wraparound, and changing any step changes the order a
 * seed gives.
 */
#include "core/base/mersenne_twister.h"

#include <bit>

namespace qv {

namespace {
constexpr int N = 624;
constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfU;
constexpr std::uint32_t UPPER_MASK = 0x80000000U;
constexpr std::uint32_t LOWER_MASK = 0x7fffffffU;
}  // namespace

void Mt19937::init(std::uint32_t s) {
    mt_[0] = s;
    for (int i = 1; i < N; ++i)
        mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    index_ = N;
}

Mt19937::Mt19937(const std::vector<std::uint32_t>& key) {
    init(19650218U);
    int i = 1, j = 0;
    const int length = static_cast<int>(key.size());
    // Runs for the longer of state and key, so each state word is mixed and each key word used.
    // The key must hold at least one word, which key_of_seed() ensures.
    for (int k = N > length ? N : length; k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            // Word 0 takes over the last word because the next step, at index 1, mixes in its
            // predecessor.
            mt_[0] = mt_[N - 1];
            i = 1;
        }
        if (j >= length) j = 0;
    }
    for (int k = N - 1; k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
        ++i;
        if (i >= N) {
            mt_[0] = mt_[N - 1];
            i = 1;
        }
    }
    // Guarantees a state that is not all zero; from such a state the generator would yield nothing
    // but zeros.
    mt_[0] = 0x80000000U;
    index_ = N;
}

std::vector<std::uint32_t> Mt19937::key_of_seed(long long seed) {
    // Negating in unsigned arithmetic also works for the smallest long long. Seeds 5 and -5 share
    // a key, and 4294967298 (2^32 + 2) gives the words 2, 1.
    unsigned long long magnitude =
        seed < 0 ? 0ULL - static_cast<unsigned long long>(seed) : static_cast<unsigned long long>(seed);
    std::vector<std::uint32_t> key;
    do {
        key.push_back(static_cast<std::uint32_t>(magnitude & 0xffffffffULL));
        magnitude >>= 32;
    } while (magnitude);
    return key;
}

void Mt19937::twist() {
    // Works in place and in ascending order: from k = 227 on, the word at k + M wraps to one
    // already renewed in this pass.
    for (int k = 0; k < N; ++k) {
        std::uint32_t y = (mt_[k] & UPPER_MASK) | (mt_[(k + 1) % N] & LOWER_MASK);
        mt_[k] = mt_[(k + M) % N] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
    }
    index_ = 0;
}

std::uint32_t Mt19937::next() {
    if (index_ >= N) twist();
    std::uint32_t y = mt_[index_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

std::uint64_t Mt19937::below(std::uint64_t m) {
    if (m == 0) return 0;
    // For m = 5, k is 3 and draws range from 0 to 7; 5, 6 and 7 are redrawn, which keeps the
    // results even. Zero is handled above because it would shift by 32.
    int k = std::bit_width(m);
    // Shuffled lists stay far below 2^32 entries; larger bounds would need more than one output per draw.
    std::uint64_t r = next() >> (32 - k);
    while (r >= m) r = next() >> (32 - k);
    return r;
}

}  // namespace qv
