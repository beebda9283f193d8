#pragma once
// Independent peers for workbook tests: the system's python3 with openpyxl, and LibreOffice headless.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace qv::test {

// The distribution's interpreter: the one that has python3-openpyxl, whatever PATH prefers.
inline const char* PYTHON = "/usr/bin/python3";

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct RunResult {
    int code = -1;
    std::string out;
};

inline RunResult run_command(const std::string& command) {
    RunResult r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
    int status = ::pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A fresh folder under the system temp folder, removed at the end of the test.
using TempDir = qv::testing::TempDir;

// Runs a python3 script with arguments; the script's output comes back for assertions.
inline RunResult run_python(const TempDir& dir, const std::string& script, const std::vector<std::string>& args = {}) {
    static std::atomic<int> counter{0};
    auto file = dir / ("script_" + std::to_string(counter++) + ".py");
    std::ofstream(file) << script;
    std::string command = std::string(PYTHON) + " " + shell_quote(file.string());
    for (const auto& a : args) command += " " + shell_quote(a);
    return run_command(command);
}

// Converts files with LibreOffice headless into `out_dir` (format "xlsx", "csv", ...). Each call uses a profile
// of its own so that tests running side by side do not share one.
inline RunResult libreoffice_convert(const TempDir& dir, const std::vector<std::filesystem::path>& inputs,
                                     const std::filesystem::path& out_dir, const std::string& format = "xlsx") {
    auto profile = dir / "lo_profile";
    std::string command = "HOME=" + shell_quote(dir.path().string()) + " soffice -env:UserInstallation=file://" +
                          profile.string() + " --headless --norestore --nologo --convert-to " + shell_quote(format) +
                          " --outdir " + shell_quote(out_dir.string());
    for (const auto& in : inputs) command += " " + shell_quote(in.string());
    return run_command("timeout 240 env " + command);
}

inline std::string read_file(const std::filesystem::path& p) { return qv::testing::read_bytes(p); }

}  // namespace qv::test
