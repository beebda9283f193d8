#pragma once
// A TLS terminator on 127.0.0.1 in front of a plain local port, with a certificate made for the test run
// (valid for 127.0.0.1 and localhost). Point the endpoints' ca_file at ca_file() to trust it.
#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

class TlsFront {
public:
    explicit TlsFront(int backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const;
    // "https://127.0.0.1:{port}{path}"
    std::string url(const std::string& path = "") const;
    // The certificate (self-signed, so it is its own CA); the same for every front of the process.
    std::filesystem::path ca_file() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testing
