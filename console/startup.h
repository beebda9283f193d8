#pragma once
// What a console start does before any window exists: repair the executable's name after an update that came
// through the earlier product, and prepare the runtime folder "assets".
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/base/app_paths.h"
#include "core/base/clock.h"
#include "console/app_constants.h"

namespace qv {

// A start that cannot go on; the text is the finished message for the operator.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// File operations of the bridge repair, replaceable so tests can make the target busy (tests run as root, where
// permissions cannot be used to refuse a write).
struct BridgeFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_with_times;
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> replace;
    SteadyClock now;
    std::function<void(std::chrono::milliseconds)> sleep;

    static BridgeFileOps real();
};

// Copies a file with its permissions, access and modification times (overwriting `to`).
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// True for the errors of a file held by another process or refused by permissions; only these are retried.
bool is_permission_error(const std::error_code& ec);

// Running as the canonical name: removes a leftover bridge executable beside it. Running as the bridge: copies
// itself over the canonical executable, retrying permission errors for 20 s. Any other name: nothing.
// Throws StartupError("桥接升级无法更新主程序：...") when the copy cannot be made.
void repair_bridge_executable(const std::filesystem::path& running_exe, const BridgeFileOps& ops);
void repair_bridge_executable();

// Copies the shipped updater (`resource`) over "assets/updater" when the two differ. True when "assets/updater"
// now equals the shipped copy, or when no shipped copy exists to compare with.
bool refresh_updater(const std::filesystem::path& assets, const std::filesystem::path& resource);

// Creates "assets", copies files of older layouts that are missing there and refreshes "assets/updater" from the
// shipped resource copy. Returns the "assets" path. File errors skip the step they happen in.
std::filesystem::path prepare_runtime_assets(const std::filesystem::path& app_dir = qv::app_dir(),
                                             const std::filesystem::path& updater_resource = updater_resource_file());

}  // namespace qv
