// The one Chromium command builder and the one matcher of a profile's browser processes (whole path
// components: "账号1" never matches "账号10").
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/browser/chrome_command.h"
#include "core/browser/profile_process.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Comparing the whole vector fixes both the order and the number of arguments, so a repeated or
// misplaced switch fails. Order matters because Chromium lets a later switch override an earlier
// one of the same name.
TEST(ChromeCommand, CommonSwitchesOnceAndTheAddressLast) {
    qv::ChromeCommand command;
    command.program = "/usr/bin/chromium";
    command.proxy_args = {"--proxy-server=http://127.0.0.1:8080"};
    command.extra_args = {"--headless=new"};
    command.profile_dir = "/tmp/账号1";
    command.debugging_port = 9555;
    command.switches = {"--new-window"};
    command.final_switches = {"--window-size=1920,1080"};
    command.url = "https://example.test/";
    const auto cmd = command.build();
    std::vector<std::string> expected = {"/usr/bin/chromium",
                                         "--proxy-server=http://127.0.0.1:8080",
                                         "--headless=new",
                                         "--user-data-dir=/tmp/账号1",
                                         "--remote-debugging-port=9555",
                                         "--new-window",
                                         "--no-first-run",
                                         "--no-default-browser-check"};
    // Chromium will not start as root with its sandbox on, so the expected list depends on the
    // user running the test. The switch sits between the built-in switches and the final ones.
    if (::geteuid() == 0) expected.push_back("--no-sandbox");
    expected.push_back("--window-size=1920,1080");
    expected.push_back("https://example.test/");
    EXPECT_EQ(cmd, expected);
    // Fields left at their defaults must add nothing: no debugging port switch, and no empty
    // argument where the address would go.
    qv::ChromeCommand plain;
    plain.program = "chromium";
    plain.profile_dir = "/p";
    const auto bare = plain.build();
    EXPECT_EQ(std::count_if(bare.begin(), bare.end(),
                            [](const std::string& a) { return a.find("remote-debugging") != std::string::npos; }),
              0);
    EXPECT_EQ(bare.back(), ::geteuid() == 0 ? "--no-sandbox" : "--no-default-browser-check");
}

TEST(ProfileProcesses, WholePathComponentsAndFoldersInsideOnlyWhenAsked) {
    qv::testing::TempDir dir;
    // Stand-in browsers: a script named "chromium" shows that name to the process list.
    const fs::path program = dir.path() / "chromium";
    // The endless loop keeps the shell itself alive under the script's name, with the profile
    // switch still in its command line, until the test kills it.
    std::ofstream(program) << "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path root = dir.path() / "账号文件夹";
    auto start = [&](const std::vector<std::string>& args) {
        qv::SpawnOptions options;
        options.args = args;
        return qv::spawn_process(program, options);
    };
    // Four spellings around one folder: the exact path, the same with a trailing slash, a sibling
    // whose name merely starts the same, and a folder inside it.
    const int exact = start({"--user-data-dir=" + (root / "账号1").string(), "--headless=new"});
    const int trailing = start({"--user-data-dir=" + (root / "账号1").string() + "/"});
    const int longer = start({"--user-data-dir=" + (root / "账号10").string()});
    const int inside = start({"--user-data-dir=" + (root / "账号1" / "sub").string()});
    // A child shows its new name and arguments only once it has begun running the script, so the
    // process list is read after a short wait.
    std::this_thread::sleep_for(300ms);

    auto pids = [](const std::vector<qv::ProfileProcess>& found) {
        std::vector<int> out;
        for (const auto& p : found) out.push_back(p.pid);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto sorted = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto on_profile = qv::profile_processes(root / "账号1");
    EXPECT_EQ(pids(on_profile), sorted({exact, trailing}));
    // Just the first child was started with --headless=new, so the flag must be read per process
    // and not for the profile as a whole.
    for (const auto& p : on_profile) EXPECT_EQ(p.headless, p.pid == exact);
    // The second argument adds browsers on folders below the profile. The sibling 账号10 stays out
    // even then.
    EXPECT_EQ(pids(qv::profile_processes(root / "账号1", true)), sorted({exact, trailing, inside}));
    EXPECT_EQ(pids(qv::profile_processes(root / "账号10")), std::vector<int>{longer});

    // The scripts never end by themselves. EXPECT checks carry on after a failure, so this cleanup
    // is reached, and waiting for each child keeps it from staying a zombie.
    for (int pid : {exact, trailing, longer, inside}) {
        qv::kill_process(pid);
        qv::wait_child(pid, 2s);
    }
    // The name must match as a whole, with letter case ignored.
    EXPECT_FALSE(qv::is_browser_process_name("chromium-helper"));
    EXPECT_TRUE(qv::is_browser_process_name("Chromium"));
}
