#pragma once
// Starting the separate updater on a verified package. The updater run is always the copy the install ships: the
// one in "assets" is compared with it right before the start and refreshed when the two differ, so a file
// changed since the console started is never run.
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

struct UpdateHandOver {
    std::filesystem::path install_dir;       // the console's install folder (working folder of the updater)
    std::filesystem::path updater;           // "assets/updater"
    std::filesystem::path updater_resource;  // the copy the install ships
    std::filesystem::path cache_dir;         // "assets/update_cache"
    long long version_code = 0;              // the running version code

    // The paths of this install and the running version.
    static UpdateHandOver for_this_install();
};

// The updater's command line, program first.
std::vector<std::string> updater_command(const UpdateHandOver& hand_over, const std::filesystem::path& package,
                                         long long parent_pid);

// Refreshes and starts the updater detached (no shell, no inherited descriptors), without waiting for it.
// Throws std::runtime_error with the finished message when it is missing, cannot be made equal to the shipped
// copy, or cannot be started.
void start_updater(const UpdateHandOver& hand_over, const std::filesystem::path& package);

}  // namespace qv
