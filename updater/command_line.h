/*
 * Declares the parse result that the updater's entry point acts on, and the texts it prints for
 * help and usage errors.
 */
#pragma once
// The updater's command line: --package, --install-dir, --parent-pid, --current-code.
#include <filesystem>
#include <string>

namespace qv {

struct UpdaterOptions {
    std::filesystem::path package;
    std::filesystem::path install_dir;
    long long parent_pid = 0;
    long long current_code = 0;
};

// The outcome says which member counts: options for run, error for usage_error. A
// default-constructed value already means run, so the parser has to set the outcome for the other
// two cases.
struct ParsedCommandLine {
    enum class Outcome { run, help, usage_error };
    Outcome outcome = Outcome::run;
    UpdaterOptions options;
    std::string error;  // the usage error's text
};

inline constexpr const char* UPDATER_USAGE =
    "usage: updater [-h] --package PACKAGE --install-dir INSTALL_DIR [--parent-pid PARENT_PID] "
    "--current-code CURRENT_CODE";
// Begins with line breaks because it is printed straight after UPDATER_USAGE, which ends without
// one.
inline constexpr const char* UPDATER_HELP =
    "\n\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --package PACKAGE     path of the delta package (a zip file)\n"
    "  --install-dir INSTALL_DIR\n"
    "                        the console's install folder\n"
    "  --parent-pid PARENT_PID\n"
    "                        process id to wait for (0: no wait)\n"
    "  --current-code CURRENT_CODE\n"
    "                        the installed version code\n";

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace qv
