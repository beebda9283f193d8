#pragma once
// Replacing a file so that a crash or power loss at any moment leaves either the old or the new content:
// write a temporary sibling, fsync it, rename it over the target, fsync the folder.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace qv {

class AtomicWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// temp: the sibling to write first (default: a name unique to this call beside the target); it must lie in
// the target's folder. mode: permissions of a new file, before the umask. On failure the target is untouched,
// the temporary is removed, and the error names the target and the cause.
void atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                       const std::filesystem::path& temp = {}, mode_t mode = 0666);

}  // namespace qv
