/*
 * Starts real proxy programs as child processes and waits until each accepts connections on a
 * loopback port. The constructors of the two proxy classes pass launch() a function that spawns
 * their program on a given port; launch() picks the port, calls the function, polls by connecting,
 * and tries again with another port if that fails. The base class keeps the pid, port and scratch
 * directory, and its destructor stops the child and removes the directory.
 */
#include "tests/imitations/upstream_proxies.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "tests/imitations/raw_socket.h"

namespace qv::testing {

namespace fs = std::filesystem;

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind() lets the kernel choose a free one, which
    // getsockname() then reads back. Closing the socket gives the port up again: the result is a
    // hint, not a reservation.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

template <class Start>
void UpstreamProcess::launch(Start start) {
    // The pid keeps parallel test processes apart, the counter the proxies within one process.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("qv_upstream_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    fs::create_directories(dir_);
    // Another test may take the port between our look and the program's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        pid_ = start(port_);
        // Up to 250 polls with 20 ms between them, so an attempt sleeps for at most 5 seconds in
        // all.
        for (int i = 0; i < 250; ++i) {
            int fd = connect_loopback(port_, 200);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            // A child that has exited, for example because its port was taken, will not listen any
            // more, so go straight to the next attempt.
            if (child_exit_status(pid_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The next attempt overwrites `pid_`, so this child has to be ended while its pid is still
        // known.
        kill_process(pid_);
        wait_child(pid_, std::chrono::seconds(2));
    }
    // The base part is already constructed when this leaves a derived constructor, so
    // ~UpstreamProcess() still runs and removes the directory.
    throw std::runtime_error("upstream proxy did not start");
}

UpstreamProcess::~UpstreamProcess() {
    if (pid_ > 0) {
        // Asks politely first and allows 3 seconds, then kills.
        terminate_process(pid_);
        if (!wait_child(pid_, std::chrono::seconds(3))) {
            kill_process(pid_);
            wait_child(pid_, std::chrono::seconds(3));
        }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

TinyProxy::TinyProxy(std::string user, std::string password, std::string exit_ip)
    : UpstreamProcess(std::move(user), std::move(password)) {
    // Runs once per attempt and rewrites the configuration with the new port. It uses `user_` and
    // `password_` because the parameters were moved from; capturing by reference is fine, as
    // launch() finishes before the constructor does.
    launch([&](int port) {
        const fs::path conf = dir_ / "tinyproxy.conf";
        std::ofstream out(conf);
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 120\nMaxClients 1000\nLogLevel Critical\n"
            << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nDisableViaHeader Yes\n"
            << "BasicAuth " << user_ << " " << password_ << "\n";
        if (!exit_ip.empty()) out << "Bind " << exit_ip << "\n";
        // Flushes the file before the program is spawned and reads it.
        out.close();
        SpawnOptions options;
        // `-d` keeps tinyproxy in the foreground; as a daemon it would fork away and `pid_` would
        // name the wrong process.
        options.args = {"-d", "-c", conf.string()};
        options.stdout_mode = StdStream::Null;
        options.stderr_mode = StdStream::Null;
        return spawn_process("/usr/bin/tinyproxy", options);
    });
}

MicroSocks::MicroSocks(std::string user, std::string password, std::string exit_ip)
    : UpstreamProcess(std::move(user), std::move(password)) {
    launch([&](int port) {
        SpawnOptions options;
        options.args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", user_, "-P", password_};
        if (!exit_ip.empty()) {
            options.args.push_back("-b");
            options.args.push_back(exit_ip);
        }
        options.stdout_mode = StdStream::Null;
        options.stderr_mode = StdStream::Null;
        return spawn_process("/usr/bin/microsocks", options);
    });
}

}  // namespace qv::testing
