/*
 * Writes the bytes to a temporary file, flushes it, renames it over the target and flushes the
 * folder. The order matters: renaming before the first flush could leave the target's name on
 * incomplete content after a power loss. Errors become an AtomicWriteError carrying the step and
 * the system's reason.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace qv {

namespace {

[[noreturn]] void fail(const std::filesystem::path& target, const char* step, int err) {
    throw AtomicWriteError("无法写入文件“" + target.string() + "”：" + step + "（" + std::strerror(err) + "）");
}

}  // namespace

void atomic_write_file(const std::filesystem::path& target, std::string_view bytes, const std::filesystem::path& temp,
                       mode_t mode) {
    std::filesystem::path folder = target.parent_path();
    // A bare name such as "a.ini" has no parent path, yet the folder must be opened by name
    // further down.
    if (folder.empty()) folder = ".";
    std::filesystem::path tmp = temp;
    if (tmp.empty()) {
        // Unique per call, so that two threads replacing the same file never write into one temporary.
        static std::atomic<unsigned> counter{0};
        tmp = folder / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));
    }

    // O_TRUNC drops what an earlier write left under this name; O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail(target, "创建临时文件失败", errno);
    // err is passed by value, so errno is read before close and unlink can overwrite it.
    auto abandon = [&](const char* step, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(target, step, err);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon("写入临时文件失败", errno);
        if (n == 0) abandon("写入临时文件失败", EIO);
        // write may take only part: if 4 of 10 bytes are accepted, the next round starts at the
        // fifth with 6 left.
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) abandon("同步临时文件失败", errno);
    // Does not go through abandon, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(target, "关闭临时文件失败", err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(target, "替换文件失败", err);
    }
    // Without this the rename itself may not survive a power loss.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail(target, "打开所在目录失败", errno);
    // EINVAL is tolerated because some file systems do not support fsync on a folder.
    if (::fsync(dir) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(dir);
        fail(target, "同步所在目录失败", err);
    }
    ::close(dir);
}

}  // namespace qv
