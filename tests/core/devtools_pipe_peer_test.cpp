// The DevTools client over a browser's two pipes, against a scripted peer: NUL-ended messages split across reads
// or packed into one, error replies of odd shapes, text that is not JSON, a message nested a hundred thousand
// deep, and a peer that goes away (with a call waiting, or before our next write).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/devtools/devtools_connection.h"

namespace qv {
namespace {

using Json = nlohmann::json;
using Kind = DevToolsError::Kind;
using namespace std::chrono_literals;

const std::string DEEP = std::string(100000, '[') + std::string(100000, ']');

// Answers each command by its method name, on the far side of two pipes.
class ScriptedPipePeer {
public:
    ScriptedPipePeer() {
        int to_client[2], from_client[2];
        if (::pipe2(to_client, O_CLOEXEC) != 0 || ::pipe2(from_client, O_CLOEXEC) != 0) std::abort();
        client_read_ = to_client[0];
        client_write_ = from_client[1];
        out_ = to_client[1];
        in_ = from_client[0];
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPipePeer() {
        stop_ = true;
        close_out();
        if (thread_.joinable()) thread_.join();
        if (in_ >= 0) ::close(in_);
    }
    // Hands both client ends to a connection (once).
    std::shared_ptr<DevToolsConnection> connect() { return DevToolsConnection::open_pipe(client_read_, client_write_); }

private:
    void send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            auto n = ::write(out_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void close_out() {
        if (int fd = out_.exchange(-1); fd >= 0) ::close(fd);
    }

    void answer(const Json& request) {
        const auto id = request.at("id");
        const std::string method = request.at("method");
        const std::string end(1, '\0');
        auto echo = Json{{"id", id}, {"result", {{"echo", method}}}}.dump() + end;
        if (method == "Odd.errorText") return send(Json{{"id", id}, {"error", "boom"}}.dump() + end);
        if (method == "Odd.errorNull") return send(R"({"id":)" + id.dump() + R"(,"error":null})" + end);
        if (method == "Odd.errorArray") return send(Json{{"id", id}, {"error", {1, 2}}}.dump() + end);
        if (method == "Odd.errorNumberMessage")
            return send(Json{{"id", id}, {"error", {{"code", -32000}, {"message", 42}}}}.dump() + end);
        if (method == "Odd.garbage") return send("{not json" + end);
        if (method == "Odd.wrongId") return send(Json{{"id", 987654321}, {"result", Json::object()}}.dump() + end);
        if (method == "Odd.split") {
            send(echo.substr(0, 7));
            std::this_thread::sleep_for(50ms);
            return send(echo.substr(7));
        }
        if (method == "Odd.packed")  // an event, the answer twice, all in one write
            return send(Json{{"method", "Target.targetCreated"}, {"params", Json::object()}}.dump() + end + echo + echo);
        if (method == "Deep.event") return send(R"({"method":"Odd.deep","params":{"x":)" + DEEP + "}}" + end + echo);
        if (method == "Deep.reply") return send(R"({"id":)" + id.dump() + R"(,"result":)" + DEEP + "}" + end);
        if (method == "Peer.closeInput") {  // stops reading: the client's next write meets a closed pipe
            ::close(in_);
            in_ = -1;
            return;
        }
        if (method == "Peer.close") return close_out();
        send(echo);
    }

    void serve() {
        // The client going away must not end this test process through SIGPIPE on the peer's own writes.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::string pending;
        char chunk[4096];
        while (!stop_ && in_ >= 0) {
            auto n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (auto end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
                auto request = Json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (request.is_object() && out_ >= 0) answer(request);
                if (in_ < 0) return;
            }
        }
    }

    int client_read_ = -1, client_write_ = -1;
    std::atomic<int> out_{-1};
    int in_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The outcome of one call: its echo, or the error kind and text.
std::string outcome(DevToolsConnection& connection, const std::string& method,
                    std::chrono::milliseconds timeout = 1500ms) {
    try {
        return connection.call(method, Json::object(), "", timeout).value("echo", "?");
    } catch (const DevToolsError& e) {
        switch (e.kind()) {
            case Kind::Timeout: return "timeout";
            case Kind::Disconnected: return "disconnected";
            case Kind::Protocol: return std::string("refused: ") + e.what();
            default: return std::string("other: ") + e.what();
        }
    }
}

TEST(DevToolsPipePeer, FramingAndOddRepliesEndEachCallTheWayTheWebSocketDoes) {
    ScriptedPipePeer peer;
    auto connection = peer.connect();
    struct Case {
        const char* method;
        const char* expected;  // an echo, "timeout", or a text the refusal must hold
    } cases[] = {
        {"Plain.call", "Plain.call"},
        {"Odd.split", "Odd.split"},
        {"Odd.packed", "Odd.packed"},
        {"Odd.errorText", "boom"},
        {"Odd.errorNull", "null"},
        {"Odd.errorArray", "[1,2]"},
        {"Odd.errorNumberMessage", "42"},
        {"Odd.garbage", "timeout"},
        {"Odd.wrongId", "timeout"},
        {"Plain.after", "Plain.after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto got = outcome(*connection, c.method);
        if (std::string(c.method).rfind("Odd.error", 0) == 0) {
            EXPECT_EQ(got.rfind("refused: ", 0), 0u) << got;
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(DevToolsPipePeer, DeeplyNestedMessagesAreDroppedNotParsed) {
    ScriptedPipePeer peer;
    auto connection = peer.connect();
    std::atomic<int> deep_events{0};
    connection->subscribe("Odd.deep", "", [&](const Json&) { ++deep_events; });
    EXPECT_EQ(outcome(*connection, "Deep.event", 5s), "Deep.event");
    EXPECT_EQ(deep_events, 0);
    EXPECT_EQ(outcome(*connection, "Deep.reply", 1s), "timeout");
    EXPECT_EQ(outcome(*connection, "Plain.call"), "Plain.call");
}

TEST(DevToolsPipePeer, APeerThatGoesAwayFailsTheWaitingCallAtOnceAndEveryLaterOne) {
    for (const char* how : {"Peer.close", "Peer.closeInput"}) {
        SCOPED_TRACE(how);
        ScriptedPipePeer peer;
        auto connection = peer.connect();
        const auto started = std::chrono::steady_clock::now();
        // Closing its input only, the peer leaves the call unanswered; the next write then meets a closed pipe,
        // which must close the connection rather than end this process through SIGPIPE.
        const auto first = outcome(*connection, how, std::string(how) == "Peer.close" ? 10s : 1s);
        const auto second = outcome(*connection, "Plain.call", 10s);
        if (std::string(how) == "Peer.close") {
            EXPECT_EQ(first, "disconnected");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        }
        EXPECT_EQ(second, "disconnected");
        EXPECT_TRUE(connection->wait_closed(5s));
    }
}

}  // namespace
}  // namespace qv
