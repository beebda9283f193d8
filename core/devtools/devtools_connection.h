#pragma once
// One connection to a browser's DevTools, with a synchronous front: call() sends a command and waits for the
// reply with the same id until its deadline. It travels over a WebSocket to the browser's debugging port, or over
// the two pipes of a browser started with --remote-debugging-pipe; the session above is the same for both. Replies
// and events are read by one thread at a time: over a WebSocket a caller waiting for its reply reads them itself,
// otherwise the connection's I/O thread does. When the peer goes every pending call fails at once, and detached or
// crashed targets fail the calls of their session. The WebSocket handshake carries no Origin header, so the browser needs no --remote-allow-origins switch.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/devtools/cancellation.h"
#include "core/devtools/devtools_error.h"

namespace qv {

class DevToolsConnection : public std::enable_shared_from_this<DevToolsConnection> {
public:
    using Json = nlohmann::json;
    using EventHandler = std::function<void(const Json& params)>;

    // Connects to "ws://127.0.0.1:<port>/devtools/browser/<id>". Throws DevToolsError (Disconnected) on failure.
    static std::shared_ptr<DevToolsConnection> open(const std::string& ws_url, std::chrono::milliseconds timeout);
    // Talks over the pipes of a browser started with --remote-debugging-pipe: messages from the browser arrive on
    // read_fd (its descriptor 4), commands leave on write_fd (its descriptor 3). Takes ownership of both; never
    // throws for a dead peer: the first call then fails with Disconnected.
    static std::shared_ptr<DevToolsConnection> open_pipe(int read_fd, int write_fd);
    ~DevToolsConnection();

    // Sends one command (to a page session when session_id is not empty) and returns its "result".
    Json call(const std::string& method, const Json& params, const std::string& session_id,
              std::chrono::milliseconds timeout, const CancellationToken* cancel = nullptr);
    // Sends a command without waiting for its reply; safe inside event handlers.
    void post(const std::string& method, const Json& params, const std::string& session_id);

    // Handlers run on the thread reading the connection (the I/O thread or a waiting caller): they must not call
    // call() or wait for another thread's call, only post() or hand work elsewhere.
    int subscribe(const std::string& method, const std::string& session_id, EventHandler handler);
    void unsubscribe(int id);

    void close();
    bool is_closed() const;
    // Waits until the browser has closed the socket (after Browser.close).
    bool wait_closed(std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit DevToolsConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
