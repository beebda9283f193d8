/*
 * Runs a small blocking WebSocket server whose misbehaviour is chosen per request by a script. One
 * thread accepts connections and starts a further thread for each, which reads frames, records
 * them and replies until the script, the client or the destructor ends it. These threads share one
 * State through a shared_ptr; its mutex guards the recorded frames, the open descriptors and the
 * stop flag, while the script and port are set before the first thread starts. Shutdown runs from
 * the destructor: it wakes blocked reads and the blocked accept, then joins the accept thread,
 * which joins the connections.
 */
#include "tests/support/scripted_websocket_peer.h"

#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ScriptedWebSocketPeer::State {
    std::vector<Reply> script;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::vector<int> open_fds;
    bool stopping = false;
    std::thread thread;

    // The empty check comes first because size() - 1 would wrap around. With {Answer, Silent},
    // index 0 gives Answer, and 1 and 5 both give Silent through min(index, 1).
    Reply reply_for(std::size_t index) const {
        if (script.empty()) return Reply::Answer;
        return script[std::min(index, script.size() - 1)];
    }

    void serve(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        const int fd = ws.next_layer().native_handle();
        {
            // Checked and registered under one lock: either the destructor finds this descriptor
            // and cuts it, or this thread sees stopping and leaves. Otherwise a late connection
            // could block in read and hang the join.
            std::lock_guard guard(mutex);
            if (stopping) return;
            open_fds.push_back(fd);
        }
        // Forgotten before the socket closes, so the stop never cuts a descriptor number used again meanwhile.
        struct Forget {
            State* state;
            int fd;
            ~Forget() {
                std::lock_guard guard(state->mutex);
                std::erase(state->open_fds, fd);
            }
        } forget{this, fd};
        try {
            ws.accept();
            // Counted per connection, so a client that reconnects starts the script again from its
            // first entry.
            std::size_t index = 0;
            for (;;) {
                beast::flat_buffer buffer;
                ws.read(buffer);
                const std::string text = beast::buffers_to_string(buffer.data());
                {
                    // Recorded before replying, so a client that holds its answer already finds
                    // the request in received().
                    std::lock_guard guard(mutex);
                    received.push_back(text);
                }
                const auto request = nlohmann::json::parse(text, nullptr, false);
                // Parsing without exceptions turns bad text into a discarded value, which is no
                // object; such a frame, or one without "id", is answered with id 0.
                const auto id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json(0);
                const std::string answer = nlohmann::json{{"id", id}, {"result", nlohmann::json::object()}}.dump();
                ws.text(true);
                switch (reply_for(index++)) {
                    case Reply::Answer: ws.write(asio::buffer(answer)); break;
                    case Reply::WrongId:
                        ws.write(asio::buffer(
                            nlohmann::json{{"id", 987654321}, {"result", nlohmann::json::object()}}.dump()));
                        break;
                    case Reply::Garbage: ws.write(asio::buffer(std::string("{not json"))); break;
                    case Reply::Event:
                        ws.write(asio::buffer(nlohmann::json{{"method", "Target.targetCreated"},
                                                             {"params", nlohmann::json::object()}}.dump()));
                        ws.write(asio::buffer(answer));
                        break;
                    case Reply::AnswerTwice:
                        ws.write(asio::buffer(answer));
                        ws.write(asio::buffer(answer));
                        break;
                    // The loop goes on reading, so the connection stays open and the next request
                    // takes the next entry.
                    case Reply::Silent: break;
                    case Reply::Close: ws.close(websocket::close_code::going_away); return;
                    case Reply::Drop: ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR); return;
                }
            }
        } catch (const std::exception&) {
            // The client went away or the peer is stopping.
        }
    }
};

ScriptedWebSocketPeer::ScriptedWebSocketPeer(std::vector<Reply> script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The socket is already bound and listening here, so the port is known and clients can connect
    // as soon as the constructor returns.
    state_->thread = std::thread([state = state_] {
        std::vector<std::thread> connections;
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(state->ioc);
            state->acceptor.accept(socket, ec);
            if (ec) break;
            connections.emplace_back([state, s = std::move(socket)]() mutable { state->serve(std::move(s)); });
        }
        for (auto& t : connections) t.join();
    });
}

ScriptedWebSocketPeer::~ScriptedWebSocketPeer() {
    {
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
        // Shutdown wakes a blocked read but leaves closing the descriptor to the stream that owns
        // it. The lock is released before the join, since ending connections need it to remove
        // their entry.
        for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    state_->thread.join();
}

int ScriptedWebSocketPeer::port() const { return state_->port; }

std::string ScriptedWebSocketPeer::url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port) + "/devtools/browser/scripted";
}

std::vector<std::string> ScriptedWebSocketPeer::received() const {
    std::lock_guard guard(state_->mutex);
    return state_->received;
}

}  // namespace qv::testing
