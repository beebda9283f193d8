/*
 * Checks how a browser program is picked from a candidate list and how a debugging port is picked
 * from a range, using real files and a real listening socket. Failures are compared by their
 * message text.
 */
#include "core/browser/chrome_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_home.h"

namespace qv {
namespace {

TEST(ChromeLookup, FirstExecutableCandidateWins) {
    testing::TempDir dir;
    auto script = dir.path() / "browser";
    testing::write_bytes(script, "#!/bin/sh\n");
    auto plain = dir.path() / "not-executable";
    testing::write_bytes(plain, "x");
    ::chmod(plain.c_str(), 0644);
    ::chmod(script.c_str(), 0755);
    // The three earlier candidates fail in different ways: no such file, a file without execute
    // permission, and a directory, whose own execute bit must not count.
    EXPECT_EQ(chrome_path({(dir.path() / "missing").string(), plain.string(), dir.path().string(), script.string()}),
              script.string());
    EXPECT_EQ(testing::message_of<ChromeLookupError>([&] { chrome_path({plain.string()}); }), CHROME_NOT_FOUND);
    EXPECT_EQ(chrome_path_candidates().front(), "/usr/bin/chromium");
}

// Listens on an OS-chosen loopback port for the life of the object.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        // The zeroed address leaves the port at 0, which asks the system to choose one;
        // getsockname then reads back the choice.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(ChromeLookup, FreePortSkipsListenersAndExclusions) {
    Listener busy;
    // The port right after the listener is free unless some other program happens to hold it.
    int next = free_port(busy.port, busy.port + 50, {busy.port + 1});
    // With the listener on 40000, that port is taken and 40001 is excluded, so the result is 40002
    // or higher.
    EXPECT_GT(next, busy.port + 1);
    EXPECT_EQ(testing::message_of<ChromeLookupError>([&] { free_port(busy.port, busy.port); }), NO_FREE_DEBUG_PORT);
    // Both ends of the range are included, so this range holds exactly one port, which is free but
    // excluded.
    EXPECT_EQ(testing::message_of<ChromeLookupError>([&] { free_port(next, next, {next}); }), NO_FREE_DEBUG_PORT);
}

}  // namespace
}  // namespace qv
