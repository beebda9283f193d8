/*
 * Starts the separate updater process for a downloaded package. UpdateHandOver carries the paths
 * and the version code, updater_command turns them into arguments, and start_updater refreshes the
 * updater, checks that it is there and spawns it. A failed step throws a finished message, so no
 * later step runs.
 */
#include "console/update_hand_over.h"

#include <unistd.h>

#include <stdexcept>

#include "console/app_constants.h"
#include "console/startup.h"
#include "core/base/app_paths.h"
#include "platform/process.h"

namespace qv {

namespace fs = std::filesystem;

UpdateHandOver UpdateHandOver::for_this_install() {
    return {app_dir(), updater_program(), updater_resource_file(), update_cache_dir(), APP_VERSION_CODE};
}

std::vector<std::string> updater_command(const UpdateHandOver& hand_over, const fs::path& package,
                                         long long parent_pid) {
    return {hand_over.updater.string(),     "--package",     package.string(),
            "--install-dir",                hand_over.install_dir.string(),
            "--parent-pid",                 std::to_string(parent_pid),
            "--current-code",               std::to_string(hand_over.version_code)};
}

void start_updater(const UpdateHandOver& hand_over, const fs::path& package) {
    if (!refresh_updater(hand_over.updater.parent_path(), hand_over.updater_resource)) {
        throw std::runtime_error("独立更新程序“assets/updater”与安装包中的副本不一致且无法恢复，已拒绝启动。");
    }
    std::error_code ec;
    // Still needed after the refresh, which also reports true when there is no shipped copy to
    // compare with. The error_code form gives false for an unreadable path instead of throwing.
    if (!fs::is_regular_file(hand_over.updater, ec)) {
        throw std::runtime_error("缺少独立更新程序“assets/updater”，无法安全替换主程序。");
    }
    std::vector<std::string> command = updater_command(hand_over, package, ::getpid());
    SpawnOptions options;
    // Skips the first element, the program itself, because spawn_process takes that as a separate
    // argument.
    options.args.assign(command.begin() + 1, command.end());
    options.working_dir = hand_over.install_dir;
    options.stdin_mode = StdStream::Null;
    // Its own process group: a signal to the console's group (a terminal's Ctrl+C) must not end the update.
    options.new_process_group = true;
    try {
        spawn_process(hand_over.updater, options);
    } catch (const ProcessError& e) {
        // Puts the process layer's error behind a message the operator can read; callers then
        // handle a single kind of text.
        throw std::runtime_error(std::string("无法启动独立更新程序：") + e.what());
    }
}

}  // namespace qv
