// libFuzzer target for the BSDIFF40 reader. Input: two bytes giving the base file's length, the base file,
// then the patch. Any outcome but a crash, a sanitizer report or an allocation beyond the cap is fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "updater/bsdiff_patch.h"

namespace {
// Far below the updater's own cap, so that the fuzzer's memory limit catches any allocation that the
// header check failed to bound.
constexpr std::int64_t FUZZ_MAX_NEW_SIZE = std::int64_t{32} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t base_length = std::min<std::size_t>(size - 2, data[0] | (std::size_t{data[1]} << 8));
    const std::span<const unsigned char> base(data + 2, base_length);
    const std::span<const unsigned char> patch(data + 2 + base_length, size - 2 - base_length);
    try {
        const qv::ByteBlock out = qv::bspatch_bytes(base, patch, FUZZ_MAX_NEW_SIZE);
        if (out.size > static_cast<std::size_t>(FUZZ_MAX_NEW_SIZE)) __builtin_trap();
        volatile unsigned char sink = 0;
        for (std::size_t i = 0; i < out.size; i += 4096) sink = sink ^ out.data[i];  // every byte was written
    } catch (const std::exception&) {
    }
    return 0;
}
