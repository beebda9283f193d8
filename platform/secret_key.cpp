/*
 * Finds, creates and reads the per-user key file. Reading opens the file first and creates it only
 * if it was missing and the caller allowed that; it then reopens the path, so a key made by
 * another process in the meantime is the one used. Owner, mode, type and size are checked before
 * any key byte is read. Failures surface as SecretKeyError, and descriptors are closed on every
 * exit by their wrapper.
 */
#include "platform/secret_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

namespace {

std::string sys_error(const std::string& what, int err) {
    return what + "（" + std::strerror(err) + "）";
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw SecretKeyError("无法确定当前用户的主目录");
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const unsigned char* data, size_t size) {
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void ensure_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    // The parents' errors were ignored above because this call fails too if they are missing. An
    // existing folder is accepted with the mode it already has.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw SecretKeyError(sys_error("无法创建本机密钥目录 " + folder.string(), errno));
}

// The key is written in full to a private temporary and then linked into place: link() never replaces an
// existing file, so two processes racing here both end up reading the winner's key, never a half-written one.
void create_key(const std::filesystem::path& path) {
    ensure_folder(path.parent_path());
    std::string tmp = path.string() + "." + std::to_string(::getpid()) + ".new";
    ::unlink(tmp.c_str());
    Fd f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) throw SecretKeyError(sys_error("无法创建本机密钥 " + path.string(), errno));
    SecretKey key;
    randombytes_buf(key.data(), key.size());
    // The contents are synced before the link below gives them their final name, so that name
    // should not appear after a crash with missing data.
    bool ok = write_all(f.fd, key.data(), key.size()) && ::fsync(f.fd) == 0;
    // Saved now because the cleanup calls that follow may change errno.
    int err = errno;
    sodium_memzero(key.data(), key.size());
    if (!ok) {
        ::unlink(tmp.c_str());
        throw SecretKeyError(sys_error("无法写入本机密钥 " + path.string(), err));
    }
    // EEXIST means another process linked its key first; that one stays, and ours is dropped with
    // the temporary.
    if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        err = errno;
        ::unlink(tmp.c_str());
        throw SecretKeyError(sys_error("无法保存本机密钥 " + path.string(), err));
    }
    ::unlink(tmp.c_str());
    // Syncing the folder makes the new name itself durable; failure here is tolerated.
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

std::filesystem::path secret_key_path() {
    // A relative or empty value is ignored in favour of the home folder.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base =
        (xdg && *xdg && xdg[0] == '/') ? std::filesystem::path(xdg) : home_dir() / ".local" / "share";
    return base / "quorvane" / "secret.key";
}

SecretKey read_secret_key(bool create_if_missing) {
    // Must come before the random bytes are drawn; a repeated call returns 1, so only negative
    // results are errors.
    if (sodium_init() < 0) throw SecretKeyError("libsodium 无法初始化");
    const auto path = secret_key_path();
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT && create_if_missing) {
        create_key(path);
        f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (f.fd < 0) {
        if (errno == ENOENT) throw SecretKeyError("本机密钥不存在：" + path.string());
        throw SecretKeyError(sys_error("无法读取本机密钥 " + path.string(), errno));
    }
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file examined is the file read.
    if (::fstat(f.fd, &st) != 0) throw SecretKeyError(sys_error("无法读取本机密钥 " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) throw SecretKeyError("本机密钥不是普通文件：" + path.string());
    if (st.st_uid != ::geteuid()) throw SecretKeyError("本机密钥不属于当前系统用户：" + path.string());
    // Any group or other bit refuses the key: 0600 leaves 0, while 0640 leaves 040.
    if ((st.st_mode & 077) != 0) throw SecretKeyError("本机密钥可被其他用户读取，已拒绝使用：" + path.string());
    if (st.st_size != static_cast<off_t>(SECRET_KEY_BYTES)) throw SecretKeyError("本机密钥已损坏：" + path.string());
    SecretKey key;
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file here means the file shrank after the size check; the partial key is wiped
        // before throwing.
        if (n <= 0) {
            sodium_memzero(key.data(), key.size());
            throw SecretKeyError("本机密钥已损坏：" + path.string());
        }
        got += static_cast<size_t>(n);
    }
    return key;
}

}  // namespace qv
