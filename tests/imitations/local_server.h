#pragma once
// An httplib server on 127.0.0.1 at a port the system picks, served from its own thread; stopped on destruction.
#include <httplib.h>

#include <string>
#include <thread>

namespace qv::testing {

class LocalServer {
public:
    LocalServer();
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Register handlers on this before start().
    httplib::Server& server() { return server_; }
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path = "") const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace qv::testing
