/*
 * Finds an executable browser in a list of fixed paths and a local port on which nothing listens.
 * Both searches go in order, return the first hit and throw ChromeLookupError when the list or
 * range runs out. The port search tests by connecting, not by binding, so its answer describes
 * only the moment of the test.
 */
#include "core/browser/chrome_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {

std::vector<std::string> chrome_path_candidates() {
    return {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome-stable",
            "/usr/bin/google-chrome"};
}

std::string chrome_path() {
    return chrome_path(chrome_path_candidates());
}

std::string chrome_path(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        // stat follows symbolic links, so a link to an executable qualifies. The regular-file test
        // is needed because X_OK also succeeds on a directory that may be entered.
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    }
    throw ChromeLookupError(std::string(CHROME_NOT_FOUND));
}

namespace {

// Only a refused connection means nobody listens; any other outcome (accepted, or an error such as a full
// backlog) counts as taken.
bool nobody_listens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be proved, so the port counts as taken and free_port moves on.
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    // Read before close, which may overwrite errno.
    bool refused = rc != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

}  // namespace

int free_port(int start, int end, const std::set<int>& excluded) {
    // The limits keep the port within 1 to 65535, so the cast to uint16_t in nobody_listens cannot
    // wrap. An empty range goes straight to the throw.
    for (int port = std::max(start, 1); port <= end && port <= 65535; ++port) {
        if (excluded.count(port)) continue;
        if (nobody_listens(port)) return port;
    }
    throw ChromeLookupError(std::string(NO_FREE_DEBUG_PORT));
}

}  // namespace qv
