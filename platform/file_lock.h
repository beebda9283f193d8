#pragma once
// An exclusive lock on the first byte of a lock file, shared by every process and every open handle:
// an open-file-description lock, so a second handle in the same process is refused as well, and closing some
// other descriptor of the file does not drop it.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv {

// The lock could not be had before the deadline; the text is the caller's finished message.
class LockTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileLock {
public:
    // Creates the lock file (and its folder) when missing, makes it at least one byte long, then tries the lock
    // every `retry` until `timeout` has passed on a monotonic clock; throws LockTimeout(timeout_message) then.
    FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout, std::string timeout_message,
             std::chrono::milliseconds retry = std::chrono::milliseconds(100));
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qv
