#pragma once
// Real upstream proxies for tests, started on 127.0.0.1 at free ports and stopped on destruction:
// tinyproxy (HTTP, Basic authentication) and microsocks (SOCKS5 with user name and password).
#include <filesystem>
#include <string>

namespace qv::testing {

class UpstreamProcess {
public:
    ~UpstreamProcess();
    UpstreamProcess(const UpstreamProcess&) = delete;
    UpstreamProcess& operator=(const UpstreamProcess&) = delete;
    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string user() const { return user_; }
    std::string password() const { return password_; }

protected:
    UpstreamProcess(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
    // Starts the program (by a function of the free port) until it listens; throws when it never does.
    template <class Start>
    void launch(Start start);

    std::string user_;
    std::string password_;
    int port_ = 0;
    int pid_ = 0;
    std::filesystem::path dir_;
};

// tinyproxy with "BasicAuth user password"; outgoing connections leave from `exit_ip` (a 127.x address).
class TinyProxy : public UpstreamProcess {
public:
    explicit TinyProxy(std::string user = "tpuser", std::string password = "tp-pass", std::string exit_ip = "");
};

// microsocks with -u/-P; outgoing connections leave from `exit_ip` when given.
class MicroSocks : public UpstreamProcess {
public:
    explicit MicroSocks(std::string user = "msuser", std::string password = "ms-pass", std::string exit_ip = "");
};

// A port on 127.0.0.1 that nobody listens on right now.
int free_loopback_port();

}  // namespace qv::testing
