#pragma once
// MT19937 seeded by the reference array initialisation (init_by_array), and the shuffle built on it, so that a
// seed gives the very order the reference generator gives for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

class Mt19937 {
public:
    explicit Mt19937(const std::vector<std::uint32_t>& key);
    // Key of a whole-number seed: its magnitude in 32-bit words, least significant first (0 gives one zero word).
    static std::vector<std::uint32_t> key_of_seed(long long seed);
    std::uint32_t next();
    // A number from 0 to m - 1: the top bit_length(m) bits of the next output, redrawn until below m.
    std::uint64_t below(std::uint64_t m);

private:
    void init(std::uint32_t s);
    void twist();
    std::array<std::uint32_t, 624> mt_{};
    int index_ = 625;
};

// Shuffles from the end: for i from n - 1 down to 1, entry i is swapped with entry below(i + 1).
template <class T>
void seeded_shuffle(std::vector<T>& items, long long seed) {
    Mt19937 gen(Mt19937::key_of_seed(seed));
    for (std::size_t i = items.size(); i-- > 1;) {
        std::size_t j = static_cast<std::size_t>(gen.below(i + 1));
        std::swap(items[i], items[j]);
    }
}

}  // namespace qv
