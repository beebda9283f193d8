/*
 * Opens the lock file, gives it a byte to lock, then polls a non-blocking lock until it is granted
 * or the deadline passes. The constructor closes the descriptor itself on failure, because a
 * destructor does not run for an object whose constructor threw. A constructed object therefore
 * holds the lock until destroyed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace qv {

namespace {

bool try_lock(int fd, short type) {
    // Open-file-description locks require l_pid to be 0, which the empty braces ensure.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        throw std::system_error(errno, std::generic_category(), "无法锁定写入锁文件");
    }
    return true;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout,
                   std::string timeout_message, std::chrono::milliseconds retry) {
    if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path());
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "无法打开写入锁文件“" + lock_file.string() + "”");
    }
    try {
        if (::lseek(fd_, 0, SEEK_END) == 0) {
            // The locked byte has to exist on some systems; keep the file one byte long as every user expects.
            char zero = 0;
            if (::write(fd_, &zero, 1) != 1) {
                throw std::system_error(errno, std::generic_category(),
                                        "无法初始化写入锁文件“" + lock_file.string() + "”");
            }
            ::fsync(fd_);
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // The lock is tried before the clock is read, so a zero timeout still makes one attempt.
        // With a 250 ms timeout and 100 ms retry, attempts fall near 0, 100, 200 and 300 ms.
        while (!try_lock(fd_, F_WRLCK)) {
            if (std::chrono::steady_clock::now() >= deadline) throw LockTimeout(timeout_message);
            std::this_thread::sleep_for(retry);
        }
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    try {
        try_lock(fd_, F_UNLCK);
    } catch (...) {
        // An unlock that fails is released by the close below anyway.
    }
    ::close(fd_);
}

}  // namespace qv
