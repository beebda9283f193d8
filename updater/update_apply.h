#pragma once
// Applying a delta package to the install folder: every file is staged and verified first, then
// replaced with a backup; any failure rolls every touched file back.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_digest.h"

namespace qv {

// Percent (0..100) and message of one step.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

void report_progress(const ProgressCallback& callback, double percent, std::string_view message);

// Moves source over target, retrying every 0.25 s while the system refuses with a permission error
// (a file still held by a program that has just ended); other errors fail at once.
void replace_with_retry(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::chrono::duration<double> timeout = std::chrono::duration<double>(20.0));

struct ApplyOptions {
    std::chrono::duration<double> replace_timeout = std::chrono::duration<double>(20.0);
};

// Applies the package and returns the absolute path of the program to start; throws after rolling
// back on any failure.
std::filesystem::path apply_update(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                   long long current_code, const ProgressCallback& progress,
                                   const ApplyOptions& options = {});

// Removes the downloaded package (only when it lies in "assets/update_cache"), the download folder,
// all backups and the work root; errors are ignored.
void cleanup_successful_update(const std::filesystem::path& package, const std::filesystem::path& install_dir);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD: failure texts can quote file
// names and bytes from a package, and the error file and the window hold UTF-8 only.
std::string utf8_text(std::string_view text);

// Writes the failure text to "assets/update_error.txt" (made valid UTF-8 by utf8_text, replacing an earlier file).
void write_update_error(const std::filesystem::path& install_dir, const std::string& text);

}  // namespace qv
