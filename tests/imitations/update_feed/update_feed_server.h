#pragma once
// An imitation of the update feed host: HTTPS on 127.0.0.1 with a certificate of its own test CA (made with
// openssl when it starts), serving the feed document at the feed path and packages at paths of their own.
// It can redirect a path elsewhere or cut a package short, as a flaky CDN would.
#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

class UpdateFeedServer {
public:
    UpdateFeedServer();
    ~UpdateFeedServer();
    UpdateFeedServer(const UpdateFeedServer&) = delete;
    UpdateFeedServer& operator=(const UpdateFeedServer&) = delete;

    // "https://127.0.0.1:{port}"
    std::string origin() const;
    // The test CA's certificate (PEM), for the endpoints' `ca_file`.
    std::filesystem::path ca_file() const;

    // Served at any path with this body (the feed document, or a package).
    void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
    // Answered with 302 and this Location.
    void redirect(const std::string& path, const std::string& location);
    // Announces the whole length, sends half of the body and closes the connection.
    void truncate(const std::string& path);
    // Requests seen for a path.
    int requests(const std::string& path) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv::testing
