/*
 * Rebuilds a new file from a base file and a bsdiff patch held in memory. The 32-byte header
 * locates three bzip2 blocks, which are read in step: control supplies triples, diff supplies
 * bytes to add to the base, and extra supplies bytes to copy as they are. Each triple is
 * range-checked against the space left in the output before it's used. The file helpers load both
 * inputs completely, and output is written only after the whole patch has succeeded.
 */
#include "updater/bsdiff_patch.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "updater/update_apply_error.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t TRIPLE_SIZE = 24;

[[noreturn]] void fail_format() {
    throw UpdateApplyError("主程序二进制差分格式错误。");
}
[[noreturn]] void fail_header() {
    throw UpdateApplyError("主程序二进制差分头无效。");
}
[[noreturn]] void fail_control() {
    throw UpdateApplyError("主程序二进制差分控制块损坏。");
}
[[noreturn]] void fail_range() {
    throw UpdateApplyError("主程序二进制差分范围无效。");
}

// Takes the error number as an argument, so callers can save errno before a close changes it.
std::string system_text(const char* what, const fs::path& path, int err) {
    return std::string(what) + "：" + path.string() + "（" + std::strerror(err) + "）";
}

// One bzip2 block of the patch, decompressed only as far as the triples need it. Bytes after the
// output is complete are never decompressed, so a block can ask for no more memory or time than the
// new file's size allows.
class Bz2Block {
public:
    // An empty block starts as ended, so a read returns 0 and the caller reports the shortage as
    // its own format error.
    Bz2Block(const unsigned char* data, std::size_t size) : ended_(size == 0) {
        std::memset(&stream_, 0, sizeof stream_);
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::runtime_error("差分数据解压器无法初始化。");
        // bzip2 counts input in unsigned int; a block larger than that is read in slices.
        next_in_ = data;
        left_in_ = size;
    }
    // Not copyable, because the destructor frees decompressor state that a copy would share.
    Bz2Block(const Bz2Block&) = delete;
    Bz2Block& operator=(const Bz2Block&) = delete;
    ~Bz2Block() { BZ2_bzDecompressEnd(&stream_); }

    // Fills up to n bytes; fewer only when the stream ends first. A stream that is cut off or damaged
    // throws with the decompressor's complaint.
    std::size_t read(unsigned char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n && !ended_) {
            // Input is refilled only once the previous slice is used up. If none is left and the
            // stream hasn't ended, the block was cut short.
            if (stream_.avail_in == 0) {
                if (left_in_ == 0) throw std::runtime_error("差分数据解压失败：压缩块不完整。");
                const auto slice = static_cast<unsigned>(std::min<std::size_t>(left_in_, UINT_MAX));
                stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(next_in_));
                stream_.avail_in = slice;
                next_in_ += slice;
                left_in_ -= slice;
            }
            const auto want = static_cast<unsigned>(std::min<std::size_t>(n - done, UINT_MAX));
            stream_.next_out = reinterpret_cast<char*>(out + done);
            stream_.avail_out = want;
            const int rc = BZ2_bzDecompress(&stream_);
            // Counted before the return code is examined, because the call that reports the end of
            // the stream may also have produced bytes.
            done += want - stream_.avail_out;
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                throw std::runtime_error("差分数据解压失败（bzip2 错误 " + std::to_string(rc) + "）。");
            }
        }
        return done;
    }

private:
    bz_stream stream_;
    const unsigned char* next_in_ = nullptr;
    std::size_t left_in_ = 0;
    // Once set, no further decompress call is made; later reads return 0.
    bool ended_;
};

// out[i] = (out[i] + base[i]) mod 256, eight bytes at a time without carries between the bytes.
void add_bytes(unsigned char* out, const unsigned char* base, std::size_t n) {
    constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, out + i, 8);
        std::memcpy(&b, base + i, 8);
        // Adds the low seven bits of each byte, then restores the top bit by exclusive or, so no
        // carry reaches the next byte. For 0xF0 + 0x20 the low parts give 0x90, the differing top
        // bits give 0x80, and the result is 0x10, which is 0x110 modulo 256.
        const std::uint64_t sum = ((a & LOW7) + (b & LOW7)) ^ ((a ^ b) & HIGH);
        std::memcpy(out + i, &sum, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<unsigned char>(out[i] + base[i]);
}

// Start and length of a block that begins at `offset` and runs for `length` bytes (or to the end of
// the patch, whichever comes first).
std::pair<std::size_t, std::size_t> clamp_block(std::size_t offset, std::int64_t length, std::size_t total) {
    if (offset >= total) return {total, 0};
    const std::size_t available = total - offset;
    const std::size_t take =
        static_cast<std::uint64_t>(length) < available ? static_cast<std::size_t>(length) : available;
    return {offset, take};
}

}  // namespace

// Bytes are read from the last to the first, as the format is little-endian, and the top bit is
// the sign. 05 followed by six zero bytes and 80 gives -5; a sign bit over magnitude zero gives 0.
std::int64_t _offtin(const unsigned char* bytes) {
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t{1} << 63);
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

ByteBlock bspatch_bytes(std::span<const unsigned char> base, std::span<const unsigned char> patch,
                        std::int64_t max_new_size) {
    if (patch.size() < HEADER_SIZE || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) fail_format();
    const std::int64_t control_length = _offtin(patch.data() + 8);
    const std::int64_t diff_length = _offtin(patch.data() + 16);
    const std::int64_t new_size = _offtin(patch.data() + 24);
    if (control_length < 0 || diff_length < 0 || new_size < 0) fail_header();
    // Tested before the allocation below, which trusts this size.
    if (new_size > max_new_size) fail_header();

    const auto [control_at, control_size] = clamp_block(HEADER_SIZE, control_length, patch.size());
    const auto [diff_at, diff_size] = clamp_block(control_at + control_size, diff_length, patch.size());
    // The extra block has no length in the header; it takes whatever follows the diff block.
    const std::size_t extra_at = diff_at + diff_size;
    Bz2Block control(patch.data() + control_at, control_size);
    Bz2Block diff(patch.data() + diff_at, diff_size);
    Bz2Block extra(patch.data() + extra_at, patch.size() - extra_at);

    ByteBlock result;
    result.size = static_cast<std::size_t>(new_size);
    result.data = std::make_unique_for_overwrite<unsigned char[]>(result.size);
    unsigned char* out = result.data.get();
    const auto base_size = static_cast<std::int64_t>(base.size());

    std::int64_t new_pos = 0;
    std::int64_t base_pos = 0;
    // A new size of 0 never enters the loop and returns an empty block without reading any triple.
    while (new_pos < new_size) {
        unsigned char triple[TRIPLE_SIZE];
        if (control.read(triple, TRIPLE_SIZE) < TRIPLE_SIZE) fail_control();
        const std::int64_t add = _offtin(triple);
        const std::int64_t copy = _offtin(triple + 8);
        const std::int64_t seek = _offtin(triple + 16);
        // The space left is computed by subtraction, so huge values can't overflow a sum. The copy
        // test relies on the add test before it having passed.
        if (add < 0 || copy < 0 || add > new_size - new_pos || copy > new_size - new_pos - add) fail_range();

        // Diff bytes land directly in the output and the base is added on top, so positions
        // outside the base keep the diff byte unchanged.
        if (diff.read(out + new_pos, static_cast<std::size_t>(add)) < static_cast<std::size_t>(add)) fail_range();
        // Only the part of [base_pos, base_pos + add) that lies inside the base file adds anything.
        const std::int64_t from = std::max<std::int64_t>(base_pos, 0);
        // With base_pos -3, add 10 and a 5-byte base, `from` is 0 and `to` is 5: output offsets 3
        // to 7 receive base bytes, and the rest stay as read.
        const std::int64_t to = std::min<std::int64_t>(base_pos + add, base_size);
        if (from < to) {
            add_bytes(out + new_pos + (from - base_pos), base.data() + from, static_cast<std::size_t>(to - from));
        }
        new_pos += add;
        base_pos += add;

        if (extra.read(out + new_pos, static_cast<std::size_t>(copy)) < static_cast<std::size_t>(copy)) fail_range();
        new_pos += copy;
        // A seek may leave the base file in either direction, but a position that no longer fits in
        // 64 bits is no patch bsdiff could have made.
        if (__builtin_add_overflow(base_pos, seek, &base_pos) || base_pos > INT64_MAX / 2 || base_pos < INT64_MIN / 2) {
            fail_range();
        }
    }
    return result;
}

ByteBlock read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(system_text("无法读取文件", path, errno));
    ByteBlock block;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(system_text("无法读取文件", path, err));
    }
    // The size is fixed here; bytes appended to the file later aren't read.
    block.size = static_cast<std::size_t>(info.st_size);
    block.data = std::make_unique_for_overwrite<unsigned char[]>(block.size);
    std::size_t done = 0;
    while (done < block.size) {
        const ssize_t got = ::read(fd, block.data.get() + done, block.size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A read of 0 before the expected size means the file shrank. That sets no errno, so
            // EIO stands in for it.
            const int err = got < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error(system_text("无法读取文件", path, err));
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return block;
}

// Truncates an existing file at once, so after an exception the content at `path` must be treated
// as unfinished.
void write_whole_file(const fs::path& path, std::span<const unsigned char> bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(system_text("无法写入文件", path, errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int err = put < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error(system_text("无法写入文件", path, err));
        }
        done += static_cast<std::size_t>(put);
    }
    // A delayed write error may surface only at close, so its result counts as part of the write.
    if (::close(fd) != 0) throw std::runtime_error(system_text("无法写入文件", path, errno));
}

void apply_bsdiff(const fs::path& old_path, const fs::path& patch_path, const fs::path& new_path) {
    const ByteBlock patch = read_whole_file(patch_path);
    const ByteBlock base = read_whole_file(old_path);
    // Everything is in memory by now, so a rejected patch leaves new_path untouched.
    const ByteBlock result = bspatch_bytes(base.view(), patch.view());
    write_whole_file(new_path, result.view());
}

}  // namespace qv
