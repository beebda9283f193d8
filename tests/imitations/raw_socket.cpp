/*
 * Gives tests byte-level control of both ends of a loopback connection. The free functions
 * connect, send and read on blocking descriptors, and exchange chains them into one request and
 * reply. ScriptedServer is the other end: its thread polls the listener and hands each accepted
 * descriptor to a worker that runs the script and closes it.
 */
#include "tests/imitations/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace qv::testing {

// On success the caller owns the descriptor and must close it; the failure paths close it
// themselves.
int connect_loopback(int port, int timeout_ms, const std::string& source_ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source_ip.empty()) {
        sockaddr_in src{};
        // The source port stays 0, so the system picks a free one.
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string read_exact(int fd, size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
        // Never asks for more than is still missing, so bytes after the first n stay in the socket
        // for the next read.
        ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string read_head(int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
        // Reads one byte at a time so that nothing past the blank line is consumed and a body can
        // still be read.
        if (::recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

std::string exchange(int port, const std::string& request, int timeout_ms, bool half_close) {
    int fd = connect_loopback(port, timeout_ms);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    send_all(fd, request);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

ScriptedServer::ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("scripted server: cannot listen");
    // The bind used port 0, so the port actually assigned has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        std::vector<std::thread> workers;
        while (true) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Wakes at least every 100 ms, so the loop notices listen_fd_ turning -1 even if no
            // event arrives.
            int ready = ::poll(&p, 1, 100);
            if (listen_fd_ < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))) break;
            if (ready <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            // A script reading from a silent peer gets control back after 5 s, which keeps the
            // joins below from waiting on that read forever.
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            workers.emplace_back([this, fd] {
                script_(fd);
                ::close(fd);
            });
        }
        for (auto& w : workers) w.join();
    });
}

ScriptedServer::~ScriptedServer() {
    // The number is kept because listen_fd_ is overwritten. Closing waits until after the join, so
    // the descriptor cannot be reused while the loop may still poll it.
    int fd = listen_fd_;
    ::shutdown(fd, SHUT_RDWR);
    listen_fd_ = -1;
    thread_.join();
    ::close(fd);
}

}  // namespace qv::testing
