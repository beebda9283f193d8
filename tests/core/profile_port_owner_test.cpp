// The DevTools port of an account belongs to the browser we started, or it is not spoken to at all: a listener of
// another user (or any program outside the browser's processes) that took the port first gets no request. The
// browser programs here are stand-ins: one that never opens its port, one that serves "/json/version" on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>

#include "core/browser/profile_browser.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/free_tcp_port.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Writes a script, makes it executable so that it can be launched directly, and returns its path
// for use inside an assignment.
std::filesystem::path write_program(const std::filesystem::path& path, const std::string& text) {
    testing::write_bytes(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A program on 127.0.0.1:port answering every request as a browser's DevTools endpoint would; each request it
// answers is reported as one byte on the returned pipe. Runs as "nobody" when this test runs as root.
struct Impostor {
    // Still -1, or set back to it, when the listener could not be started; tests must check it
    // before relying on the port being taken.
    pid_t pid = -1;
    int requests_fd = -1;
    bool other_user = false;

    // Returns only after the child has reported that it is listening, so the port is already
    // occupied when the test launches its browser. Two pipes are used: "ready" carries that single
    // byte, "report" one byte for each request.
    explicit Impostor(int port) {
        int report[2], ready[2];
        if (::pipe(report) != 0 || ::pipe(ready) != 0) return;
        other_user = ::geteuid() == 0;
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(ready[0]);
            // The group must change before the user, because after setuid the process no longer
            // has the right to call setgid. _exit leaves without running the exit handlers
            // inherited from the test program.
            if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // On failure the child ends without writing to "ready", which the parent sees as end
            // of file rather than as the "r" byte.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) ::_exit(4);
            (void)!::write(ready[1], "r", 1);
            const std::string body = "{\"webSocketDebuggerUrl\": \"ws://127.0.0.1:" + std::to_string(port) +
                                     "/devtools/browser/impostor\"}";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // Has no way out, so the child cannot run on into the parent's code below; the
            // destructor's SIGKILL ends it.
            for (;;) {
                int client = ::accept(fd, nullptr, nullptr);
                if (client < 0) continue;
                char buffer[4096];
                (void)!::read(client, buffer, sizeof buffer);
                (void)!::write(report[1], "q", 1);
                (void)!::write(client, reply.data(), reply.size());
                ::close(client);
            }
        }
        ::close(report[1]);
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own write ends by now. With one still open, a child that died
        // early would leave this read waiting forever instead of returning 0.
        if (::read(ready[0], &c, 1) != 1) pid = -1;
        ::close(ready[0]);
        // Made non-blocking next, so that counting requests returns at once when there are none.
        requests_fd = report[0];
        ::fcntl(requests_fd, F_SETFL, O_NONBLOCK);
    }
    ~Impostor() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Separate from the process check, because the descriptor is open even when the child
        // failed to start.
        if (requests_fd >= 0) ::close(requests_fd);
    }
    // Takes the waiting bytes out of the pipe, so each call counts only requests since the
    // previous one, up to 256 at a time. An empty pipe makes read fail and gives 0.
    int requests() const {
        char buffer[256];
        ssize_t n = ::read(requests_fd, buffer, sizeof buffer);
        return n > 0 ? static_cast<int>(n) : 0;
    }
};

TEST(ProfilePortOwner, AListenerOutsideTheBrowserGetsNoRequestAndTheLaunchIsRefused) {
    testing::TempDir dir;
    const int port = testing::free_tcp_port();
    Impostor impostor(port);
    // Without a listener on the port the test would prove nothing, so it stops here.
    ASSERT_GT(impostor.pid, 0);
    if (!impostor.other_user) std::cout << "not root: the other listener runs as this user, outside the browser\n";

    ProfileLaunch launch;
    launch.name = "甲";
    launch.profile_dir = dir.path() / "profile";
    launch.port = port;
    launch.headless = true;
    launch.chrome = write_program(dir.path() / "browser", "#!/bin/sh\nexec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    std::string message;
    try {
        launch_profile_chrome(launch);
    } catch (const ProfileBrowserError& e) {
        message = e.what();
    }
    // The message stays empty if the launch does not throw, so this also fails on an unexpected
    // success.
    EXPECT_NE(message.find("端口 " + std::to_string(port) + " 已被其他程序占用"), std::string::npos) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "refused at once, not after the start time-out";
    // The listener reports a request before it replies, so any request whose answer the launch had
    // read is already counted.
    EXPECT_EQ(impostor.requests(), 0) << "the endpoint of another program was spoken to";
}

TEST(ProfilePortOwner, TheBrowsersOwnListenerIsUsedAndEndedWithTheProcess) {
    testing::TempDir dir;
    ProfileLaunch launch;
    launch.name = "乙";
    launch.profile_dir = dir.path() / "profile";
    launch.port = testing::free_tcp_port();
    launch.headless = true;
    // The stand-in browser runs its endpoint in a child process, as Chromium's helpers might.
    launch.chrome = write_program(dir.path() / "browser", R"(#!/usr/bin/python3
import http.server, json, os, sys, time
port = int([a for a in sys.argv if a.startswith('--remote-debugging-port=')][0].split('=')[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({'webSocketDebuggerUrl': 'ws://127.0.0.1:%d/devtools/browser/own' % port}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
if os.fork() == 0:
    http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
time.sleep(60)
)");
    // The listener here belongs to a forked child, not to the returned pid, so ownership of the
    // port has to cover the browser's whole process tree.
    const int pid = launch_profile_chrome(launch);
    EXPECT_EQ(devtools_ws(launch.port), "ws://127.0.0.1:" + std::to_string(launch.port) + "/devtools/browser/own");
    // Taken while both processes run, since the tree can no longer be walked from the parent once
    // it has gone. The two are the script and its forked server.
    const auto tree = process_tree(pid);
    EXPECT_EQ(tree.size(), 2u);
    started_browsers().close_all();
    // Only the browser itself is our child and can be waited for; the forked server is merely
    // watched until it disappears.
    EXPECT_TRUE(wait_child(pid, 10s).has_value());
    for (int p : tree) EXPECT_TRUE(wait_process_gone(p, 5s)) << p;
}

}  // namespace
}  // namespace qv
