/*
 * Probes ports by binding a socket and closing it again, so an answer is a snapshot: another
 * program may take the port right afterwards.
 */
#include "legacy/free_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::legacy {

bool isPortAvailable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With no socket to test with, the port counts as taken.
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::vector<int> scan_free_ports(int first, int last) {
    std::vector<int> ports;
    // Both ends are included: the default range makes 445 probes. A first above last gives an
    // empty list.
    for (int port = first; port <= last; ++port) {
        if (isPortAvailable(port)) ports.push_back(port);
    }
    return ports;
}

}  // namespace qv::legacy
