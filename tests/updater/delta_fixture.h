#pragma once
// Small helpers shared by the updater tests: temporary folders, whole files, zip packages, folder
// snapshots and patches made by Debian's bsdiff.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qv_updater_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        text += HEX[b >> 4];
        text += HEX[b & 15];
    }
    return text;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Every file below `root` with the digest of its content, keyed by its relative path; paths that begin
// with an entry of `skip` are left out. Folders are not listed: an update may leave a folder it made.
inline std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) continue;
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        bool skipped = false;
        for (const std::string& prefix : skip) skipped = skipped || relative.starts_with(prefix);
        if (skipped) continue;
        files[relative] = entry.is_symlink(ignored) ? "-> " + fs::read_symlink(entry.path()).string()
                                                    : sha256_hex(read_file(entry.path()));
    }
    return files;
}

// A zip holding the given members (name → content) in the given order.
inline void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : members) {
        void* copy = std::malloc(content.size() + 1);
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            throw std::runtime_error("zip_file_add failed for " + name);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// A BSDIFF40 patch from Debian's bsdiff.
inline std::string debian_bsdiff(const std::string& old_bytes, const std::string& new_bytes) {
    TempDir dir;
    write_file(dir.path / "old", old_bytes);
    write_file(dir.path / "new", new_bytes);
    const std::string command = "bsdiff '" + (dir.path / "old").string() + "' '" + (dir.path / "new").string() + "' '" +
                                (dir.path / "patch").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("bsdiff failed");
    return read_file(dir.path / "patch");
}

// Sets or clears the immutable flag, which makes the system refuse to replace the file even for root:
// the closest Linux gets to a file that another program holds open. False when the file system or
// the test's rights do not allow it.
inline bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace qv::test
