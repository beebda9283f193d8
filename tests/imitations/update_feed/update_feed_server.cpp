// The only translation unit that builds httplib with TLS; the header exposes no httplib type.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "tests/imitations/update_feed/update_feed_server.h"

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv::testing {
namespace fs = std::filesystem;

namespace {

// Goes through the shell, so callers must quote paths themselves. The program's output is
// discarded, which leaves the command text in the exception as the one clue to what failed.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
void make_certificates(const fs::path& dir) {
    // The opening quote is left open here and closed after each file name, so `d + "ca.key'"`
    // becomes '/tmp/x/ca.key' for the directory /tmp/x. This works for paths without a single
    // quote of their own.
    const std::string d = "'" + dir.string() + "/";
    // `-nodes` leaves the key unencrypted. With a passphrase, openssl would prompt for one and the
    // run could not go on unattended.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Quorvane Test "
        "CA' "
        "-keyout " +
        d + "ca.key' -out " + d + "ca.pem'");
    // This makes just a key and a signing request. The certificate comes from the last command,
    // which needs the CA files and server.ext in place first.
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
        "server.key' -out " + d + "server.csr'");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before openssl reads it. A client that connects to an IP address checks it against the IP
    // entry in subjectAltName, which is why the CN alone would not do.
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                         "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -days 2 -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d +
        "ca.key' -CAcreateserial -extfile " + d + "server.ext' -out " + d + "server.pem'");
}

}  // namespace

// The mutex guards the four containers below it, which test threads change while server threads
// read them. The other fields are filled by the constructor.
struct UpdateFeedServer::State {
    fs::path dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> bodies;  // path → (body, content type)
    std::map<std::string, std::string> redirects;
    // Paths stay marked for the life of the server: serving a path again replaces its body but
    // does not lift the mark.
    std::set<std::string> truncated;
    std::map<std::string, int> seen;

    void answer(const httplib::Request& req, httplib::Response& res) {
        // Handlers run on the server's own threads. The lock covers the choice of answer, but not
        // the later calls of the content provider.
        std::lock_guard lock(mutex);
        // Counted before the answer is chosen, so redirects and 404s count too.
        ++seen[req.path];
        // A redirect wins over a body stored for the same path, until serve() removes it.
        if (const auto it = redirects.find(req.path); it != redirects.end()) {
            res.status = 302;
            res.set_header("Location", it->second);
            return;
        }
        const auto it = bodies.find(req.path);
        if (it == bodies.end()) {
            res.status = 404;
            return;
        }
        const auto& [body, type] = it->second;
        if (!truncated.contains(req.path)) {
            res.set_content(body, type);
            return;
        }
        // Copied into the provider because that runs after this method has returned and released
        // the lock, when serve() may already have replaced the stored body. A 9-byte body
        // announces 9 bytes and keeps 4 here.
        const std::string half = body.substr(0, body.size() / 2);
        res.set_content_provider(body.size(), type, [half](size_t offset, size_t, httplib::DataSink& sink) {
            // With those 9 bytes, the call at offset 0 writes 4 bytes and the next one, at offset
            // 4, returns false, which makes httplib give up on the response. A 1-byte body has an
            // empty half and fails on the first call.
            if (offset < half.size()) {
                sink.write(half.data() + offset, half.size() - offset);
                return true;
            }
            return false;  // the connection closes with the body incomplete
        });
    }
};

// The order matters: the certificates must exist before the server loads them, and the port must
// be bound before the thread starts, so that origin() is right as soon as the constructor returns.
UpdateFeedServer::UpdateFeedServer() : state_(std::make_unique<State>()) {
    std::string pattern = (fs::temp_directory_path() / "qv_feed_ca_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `pattern` must be a writable buffer
    // and holds the real directory afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    state_->dir = pattern;
    make_certificates(state_->dir);
    state_->server = std::make_unique<httplib::SSLServer>((state_->dir / "server.pem").c_str(),
                                                          (state_->dir / "server.key").c_str());
    if (!state_->server->is_valid()) throw std::runtime_error("the feed imitation's TLS set-up failed");
    // One catch-all route, so paths can be added or changed while the server runs; answer() looks
    // them up for each request.
    state_->server->Get(".*",
                        [this](const httplib::Request& req, httplib::Response& res) { state_->answer(req, res); });
    state_->port = state_->server->bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) throw std::runtime_error("the feed imitation could not bind");
    state_->thread = std::thread([this] { state_->server->listen_after_bind(); });
    // Waits up to 500 × 10 ms, about 5 seconds, for the thread to enter its accept loop.
    for (int i = 0; i < 500 && !state_->server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

UpdateFeedServer::~UpdateFeedServer() {
    // stop() makes listen_after_bind() return, without which the join would hang. The join must
    // come before the state is destroyed, since the thread uses it.
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
    std::error_code ignored;
    fs::remove_all(state_->dir, ignored);
}

std::string UpdateFeedServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(state_->port);
}

fs::path UpdateFeedServer::ca_file() const {
    return state_->dir / "ca.pem";
}

void UpdateFeedServer::serve(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(state_->mutex);
    state_->bodies[path] = {std::move(body), std::move(content_type)};
    // The latest call decides: without this an earlier redirect would go on hiding the new body.
    state_->redirects.erase(path);
}

void UpdateFeedServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(state_->mutex);
    state_->redirects[path] = location;
}

void UpdateFeedServer::truncate(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->truncated.insert(path);
}

int UpdateFeedServer::requests(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->seen.find(path);
    // Looked up with find() because operator[] would insert an entry and cannot be used on a const
    // map.
    return it == state_->seen.end() ? 0 : it->second;
}

}  // namespace qv::testing
