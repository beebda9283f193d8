// A browser started with its DevTools on pipes, with stand-in browser programs: the command line carries the
// pipe switch and no port, the stand-in's descriptors 3 and 4 are our two pipes, and a browser that exits before
// answering fails the launch at once rather than after the full start time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/browser/profile_browser.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct StandIn {
    fs::path dir = fs::temp_directory_path() / ("qv_pipe_launch_" + std::to_string(::getpid()));
    StandIn() { fs::create_directories(dir / "profile"); }
    ~StandIn() { fs::remove_all(dir); }

    ProfileLaunch launch(const std::string& script) {
        const auto program = dir / "browser";
        testing::write_bytes(program, "#!/bin/sh\n" + script);
        fs::permissions(program, fs::perms::owner_all);
        ProfileLaunch l;
        l.name = "甲";
        l.profile_dir = dir / "profile";
        l.port = 9;  // must not be used
        l.chrome = program;
        l.devtools_pipe = true;
        return l;
    }
};

TEST(ProfilePipeLaunch, TheBrowserAnswersOnItsDescriptorsAndHasNoPort) {
    StandIn s;
    // Reads our first command from descriptor 3 and answers it (id 1) on descriptor 4, then stays.
    auto launch = s.launch("echo \"$@\" > '" + (s.dir / "args").string() +
                           "'\nhead -c 1 <&3 > '" + (s.dir / "first").string() +
                           "'\nprintf '{\"id\":1,\"result\":{\"product\":\"stand-in\"}}\\0' >&4\nexec sleep 60\n");
    auto browser = launch_profile_chrome_pipe(launch);
    // Returning at all means the answer on descriptor 4 was read; the command reached descriptor 3.
    std::stringstream first;
    first << std::ifstream(s.dir / "first").rdbuf();
    EXPECT_EQ(first.str(), "{");
    std::stringstream args;
    args << std::ifstream(s.dir / "args").rdbuf();
    EXPECT_NE(args.str().find("--remote-debugging-pipe"), std::string::npos) << args.str();
    EXPECT_EQ(args.str().find("--remote-debugging-port"), std::string::npos) << args.str();
    terminate_process_tree(browser.pid);
    EXPECT_TRUE(wait_child(browser.pid, 5s).has_value());
    EXPECT_TRUE(browser.connection->wait_closed(5s)) << "the pipe did not end with the browser";
}

TEST(ProfilePipeLaunch, ABrowserThatExitsBeforeAnsweringFailsTheLaunchAtOnce) {
    StandIn s;
    const auto started = std::chrono::steady_clock::now();
    try {
        launch_profile_chrome_pipe(s.launch("exit 0\n"));
        ADD_FAILURE() << "the launch succeeded";
    } catch (const ProfileBrowserError& e) {
        EXPECT_NE(std::string(e.what()).find("账号“甲”的浏览器启动超时"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace qv
