// The whole-path rule of closing a profile's browsers, with stand-in processes named like the browser.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/browser/profile_browser.h"
#include "platform/process.h"
#include "tests/support/headless_chromium.h"

using namespace std::chrono_literals;

namespace qv {
namespace {

TEST(ProfileClose, OnlyTheFolderAndPathsInsideItAreEnded) {
    auto root = testing::make_temp_dir("qv-close");
    // A script's process takes the script's name: "chromium" here, as the browser's own process is called.
    auto fake = root / "bin" / "chromium";
    std::filesystem::create_directories(fake.parent_path());
    std::ofstream(fake) << "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";
    chmod(fake.c_str(), 0755);
    std::filesystem::create_directories(root / "账号1");
    std::filesystem::create_directory_symlink(root / "账号1", root / "link1");

    struct Case {
        std::string user_data_dir;
        bool ended;
    } cases[] = {
        {(root / "账号1").string(), true},
        {(root / "账号1" / "Default").string(), true},
        {(root / "账号1").string() + "/", true},
        {(root / "link1").string(), true},  // the same folder through a link
        {(root / "账号10").string(), false},
        {(root / "账号1 副本").string(), false},
        {(root / "账号").string(), false},
    };
    std::vector<int> pids;
    for (auto& c : cases) {
        SpawnOptions o;
        o.args = {"--user-data-dir=" + c.user_data_dir, "--remote-debugging-port=9555"};
        pids.push_back(spawn_process(fake, o));
    }
    // Another program naming the folder is never a browser of it.
    SpawnOptions other;
    other.args = {"-c", "while :; do sleep 0.05; done", "sh", "--user-data-dir=" + (root / "账号1").string()};
    int shell = spawn_process("/bin/sh", other);
    std::this_thread::sleep_for(200ms);

    close_profile_chrome(root / "账号1");
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (cases[i].ended)
            EXPECT_TRUE(wait_child(pids[i], 2s).has_value()) << cases[i].user_data_dir;
        else
            EXPECT_TRUE(process_alive(pids[i])) << cases[i].user_data_dir;
    }
    EXPECT_TRUE(process_alive(shell));
    for (int pid : pids) kill_process_tree(pid);
    kill_process_tree(shell);
    for (int pid : pids) wait_child(pid, 2s);
    wait_child(shell, 2s);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qv
