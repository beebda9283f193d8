#include "updater/package_extract.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/zip_error.h"
#include "updater/update_apply_error.h"
#include "platform/path_inside.h"
#include "updater/update_paths.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Permission bits stored by a Unix zip tool; only the plain rwx bits are honoured.
fs::perms member_permissions(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0) {
        return static_cast<fs::perms>((attributes >> 16) & 0755);
    }
    return static_cast<fs::perms>(0644);
}

}  // namespace

void safe_extract(const fs::path& package, const fs::path& target) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(package.c_str(), ZIP_RDONLY, &code));
    if (!archive) throw std::runtime_error("差分包无法打开：" + zip_error_text(code));

    const fs::path root = fs::weakly_canonical(target);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::pair<std::string, fs::path>> members;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (raw == nullptr) throw std::runtime_error("差分包无法读取：" + std::string(zip_strerror(archive.get())));
        const std::string name(raw);
        const fs::path destination = (root / name).lexically_normal();
        if (!path_inside_folder(destination, root, true)) throw UpdateApplyError("差分包包含越界路径。");
        members.emplace_back(name, destination);
    }

    std::vector<unsigned char> buffer(1 << 20);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto& [name, destination] = members[static_cast<std::size_t>(i)];
        const auto index = static_cast<zip_uint64_t>(i);
        if (name.ends_with('/')) {
            fs::create_directories(destination);
            continue;
        }
        fs::create_directories(destination.parent_path());
        std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), index, 0));
        if (!member)
            throw std::runtime_error("差分包成员无法读取：" + name + "（" + zip_strerror(archive.get()) + "）");
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(destination.c_str(), "wb"), &std::fclose);
        if (!out)
            throw std::runtime_error("无法写入文件：" + destination.string() + "（" + std::strerror(errno) + "）");
        for (;;) {
            const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
            if (got < 0) {
                throw std::runtime_error("差分包成员无法读取：" + name + "（" +
                                         zip_error_strerror(zip_file_get_error(member.get())) + "）");
            }
            if (got == 0) break;
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out.get()) !=
                static_cast<std::size_t>(got)) {
                throw std::runtime_error("无法写入文件：" + destination.string() + "（" + std::strerror(errno) + "）");
            }
        }
        if (std::fclose(out.release()) != 0) {
            throw std::runtime_error("无法写入文件：" + destination.string() + "（" + std::strerror(errno) + "）");
        }
        fs::permissions(destination, member_permissions(archive.get(), index));
        zip_stat_t stat;
        if (zip_stat_index(archive.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_MTIME)) {
            const auto when = std::chrono::system_clock::from_time_t(stat.mtime);
            std::error_code ignored;
            fs::last_write_time(destination, std::chrono::file_clock::from_sys(when), ignored);
        }
    }
}

}  // namespace qv
