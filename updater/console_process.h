#pragma once
// The updater's dealings with other processes: waiting for the console to end and starting it again.
#include <chrono>
#include <filesystem>

#include "updater/update_apply.h"

namespace qv {

// Waits until the console's process has ended; pid <= 0 returns at once. Fails with
// "等待主程序退出超时。" after `timeout`.
void wait_for_parent(long long pid, std::chrono::duration<double> timeout = std::chrono::seconds(60),
                     const ProgressCallback& progress = {});

// Starts the updated program detached, in its own folder. Only a regular file inside the install
// folder is ever started; anything else fails without starting.
void launch_application(const std::filesystem::path& path, const std::filesystem::path& install_dir);

}  // namespace qv
