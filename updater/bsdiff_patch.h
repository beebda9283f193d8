#pragma once
// BSDIFF40 patches: a base file plus a patch rebuild the new file. Every size and offset the patch
// names is checked before it is used; the output is allocated once, at the header's size, and only
// after that size has been bounded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace qv {

// Largest file a patch may produce. The header's size is allocated before any triple is read, so a
// hostile header must not be able to ask for more than a program file could plausibly need.
inline constexpr std::int64_t MAX_PATCHED_FILE_SIZE = std::int64_t{2} << 30;

// The 8-byte sign-and-magnitude integer of the format (not two's complement).
std::int64_t _offtin(const unsigned char* bytes);

// An owned byte block without the cost of zero-filling it first.
struct ByteBlock {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;

    std::span<const unsigned char> view() const { return {data.get(), size}; }
};

// Rebuilds the new file in memory. Throws UpdateApplyError for a malformed patch (a new size above
// `max_new_size` counts as an invalid header) and std::runtime_error for a corrupt bzip2 block.
ByteBlock bspatch_bytes(std::span<const unsigned char> base, std::span<const unsigned char> patch,
                        std::int64_t max_new_size = MAX_PATCHED_FILE_SIZE);

// Reads the base file and the patch, writes the new file (creating its folders).
void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path);

// Whole-file helpers shared by the patcher and the updater; failures carry the system's error text.
ByteBlock read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

}  // namespace qv
