// A worker's publishing browser talks DevTools over its pipes only: while a real worker drives a real headless
// Chromium against the creator-centre imitation, no process of that browser listens on any TCP port, another
// local user can reach neither the account's port nor the browser's pipes, and the post is still confirmed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/process.h"
#include "publishing/publish_records.h"
#include "tests/publishing/fake_console.h"
#include "tests/publishing/imitation_account.h"

namespace qv {
namespace {
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every process of the account's browser: those on its profile folder and all their descendants.
std::vector<int> browser_tree(const testing_e2e::ImitationAccount& account) {
    std::set<int> pids;
    for (int root : account.browser_pids())
        for (int pid : process_tree(root)) pids.insert(pid);
    return {pids.begin(), pids.end()};
}

// Ports on which a process of the tree listens (TCP, IPv4 or IPv6).
std::vector<unsigned long> listening_sockets_of(const std::vector<int>& tree) {
    std::vector<unsigned long> held;
    for (auto inode : listening_socket_inodes(0))
        if (!socket_holders(inode, tree).empty()) held.push_back(inode);
    return held;
}

// As user "nobody": 1 when a TCP connection to 127.0.0.1:port was accepted, 2 when the browser's descriptor 3
// could be opened through /proc, 0 when neither.
int reach_as_nobody(int port, int browser_pid) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::_exit(1);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/fd/3", browser_pid);
        if (::open(path, O_WRONLY | O_NONBLOCK) >= 0) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(PublishOverPipes, TheWorkersBrowserListensNowhereAndThePostIsConfirmed) {
    testing_e2e::ImitationAccount account("pipe");
    auto c = account.start(account.job({account.row(0, account.media("片段.mp4"))}));
    std::vector<json> events;
    bool looked = false;
    std::vector<int> tree;
    std::vector<unsigned long> listening;
    int reached = -1;
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!c->events_ended() && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : c->take_events()) {
            // Once the worker reports its browser connected, the browser is up and being driven.
            if (!looked && e["type"] == "log" && e["message"].get<std::string>().find("浏览器连接成功") != std::string::npos) {
                looked = true;
                tree = browser_tree(account);
                listening = listening_sockets_of(tree);
                if (::geteuid() == 0 && !tree.empty()) reached = reach_as_nobody(account.port, tree.front());
            }
            events.push_back(std::move(e));
        }
        std::this_thread::sleep_for(50ms);
    }
    c->close(true);
    ASSERT_TRUE(looked) << "the worker never connected to its browser";
    ASSERT_FALSE(tree.empty()) << "no browser process on the profile while the worker drove it";
    EXPECT_TRUE(listening.empty()) << listening.size() << " listening socket(s) held by the browser's processes";
    if (::geteuid() == 0) {
        EXPECT_EQ(reached, 0) << "another local user reached the browser (1: port, 2: pipe)";
    }
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    EXPECT_EQ(events.back()["result"][0]["success"], 1);
    EXPECT_EQ(account.centre.posts().size(), 1u);
    auto records = PublishRecordStore(account.dir / "assets" / "publish_records.db").list_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "成功");
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
