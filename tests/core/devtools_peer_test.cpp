// The DevTools client against a scripted WebSocket peer that sends what no well-behaved browser does: error
// replies of odd shapes and an event nested a hundred thousand deep; and one connection shared by several threads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/devtools/devtools_connection.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string DEEP = std::string(100000, '[') + std::string(100000, ']');

// Answers each command by its method name; "Deep.event" is preceded by the deep event, any "Event.*" command by a
// "Peer.event" carrying the command's method.
class ScriptedPeer {
public:
    ScriptedPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        boost::system::error_code ignore;
        acceptor_.close(ignore);
        if (int fd = socket_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/x"; }

private:
    static std::string reply_to(const Json& request) {
        const auto id = request.at("id");
        const std::string method = request.at("method");
        if (method == "Odd.errorText") return Json{{"id", id}, {"error", "boom"}}.dump();
        if (method == "Odd.errorNumberMessage")
            return Json{{"id", id}, {"error", {{"code", -32000}, {"message", 42}}}}.dump();
        if (method == "Odd.errorNull") return R"({"id":)" + id.dump() + R"(,"error":null})";
        if (method == "Odd.errorArray") return Json{{"id", id}, {"error", {1, 2}}}.dump();
        if (method == "Odd.errorWithoutMessage") return Json{{"id", id}, {"error", {{"code", 1}}}}.dump();
        return Json{{"id", id}, {"result", {{"echo", method}}}}.dump();
    }

    void serve() {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        socket_fd_ = socket.native_handle();
        websocket::stream<tcp::socket&> ws(socket);
        ws.accept(ec);
        while (!ec) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            const Json request = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (!request.is_object()) continue;
            ws.text(true);
            const std::string method = request.value("method", "");
            if (method.rfind("Event.", 0) == 0)
                ws.write(asio::buffer(Json{{"method", "Peer.event"}, {"params", {{"of", method}}}}.dump()), ec);
            if (request.value("method", "") == "Deep.event")
                ws.write(asio::buffer(R"({"method":"Odd.deep","params":{"x":)" + DEEP + "}}"), ec);
            if (request.value("method", "") == "Deep.reply") {
                ws.write(asio::buffer(R"({"id":)" + request["id"].dump() + R"(,"result":)" + DEEP + "}"), ec);
                continue;
            }
            ws.write(asio::buffer(reply_to(request)), ec);
        }
        socket_fd_ = -1;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<int> socket_fd_{-1};
    int port_ = 0;
    std::thread thread_;
};

TEST(DevToolsPeer, AnErrorReplyOfAnyShapeFailsTheCall) {
    ScriptedPeer peer;
    auto connection = DevToolsConnection::open(peer.url(), 3s);
    struct Case {
        const char* method;
        const char* message_has;
    } cases[] = {
        {"Odd.errorText", "boom"},
        {"Odd.errorNumberMessage", "42"},
        {"Odd.errorNull", "null"},
        {"Odd.errorArray", "[1,2]"},
        {"Odd.errorWithoutMessage", "code"},
    };
    for (const auto& c : cases) {
        try {
            auto result = connection->call(c.method, Json::object(), "", 3s);
            ADD_FAILURE() << c.method << " succeeded with " << result.dump();
        } catch (const DevToolsError& e) {
            EXPECT_EQ(e.kind(), DevToolsError::Kind::Protocol) << c.method << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.method), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_has), std::string::npos) << e.what();
        }
    }
    // The connection stays usable after every refusal.
    EXPECT_EQ(connection->call("Plain.call", Json::object(), "", 3s).value("echo", ""), "Plain.call");
}

// A message nested past any protocol message is dropped before it is parsed: the process that reads it lives on,
// and a reply nested that deep is not taken as the answer (the call runs into its deadline instead).
TEST(DevToolsPeer, DeeplyNestedMessagesAreDroppedNotParsed) {
    ScriptedPeer peer;
    auto connection = DevToolsConnection::open(peer.url(), 3s);
    std::atomic<int> deep_events{0};
    connection->subscribe("Odd.deep", "", [&](const Json&) { ++deep_events; });
    EXPECT_EQ(connection->call("Deep.event", Json::object(), "", 5s).value("echo", ""), "Deep.event");
    EXPECT_EQ(deep_events, 0);
    try {
        connection->call("Deep.reply", Json::object(), "", 1s);
        ADD_FAILURE() << "a reply nested 100,000 deep was accepted";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), DevToolsError::Kind::Timeout) << e.what();
    }
    EXPECT_FALSE(connection->is_closed());
}

// Whichever thread reads the connection, each caller gets the reply to its own command, events reach their
// handler in between, and an event that comes while nobody waits for a reply is delivered too.
TEST(DevToolsPeer, CallersOnSeveralThreadsGetTheirOwnRepliesAndEveryEventIsDelivered) {
    ScriptedPeer peer;
    auto connection = DevToolsConnection::open(peer.url(), 3s);
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    std::promise<void> alone;
    connection->subscribe("Peer.event", "", [&](const Json& params) {
        const std::string of = params.value("of", "");
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(of);
        }
        if (of == "Event.alone") alone.set_value();
    });
    constexpr int THREADS = 4, CALLS = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < CALLS; ++i) {
                const auto method =
                    std::string(i % 2 ? "Event." : "Plain.") + std::to_string(t) + "." + std::to_string(i);
                try {
                    if (connection->call(method, Json::object(), "", 5s).value("echo", "") != method) ++wrong;
                } catch (const DevToolsError& e) {
                    ADD_FAILURE() << method << ": " << e.what();
                }
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
    connection->post("Event.alone", Json::object(), "");
    ASSERT_EQ(alone.get_future().wait_for(3s), std::future_status::ready);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen.size(), THREADS * CALLS / 2 + 1);
}

}  // namespace
}  // namespace qv
