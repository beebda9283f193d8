// The DevTools client against a peer that misbehaves on cue: stray frames are passed over, a missing answer
// ends in a timeout, a closed or cut connection in Disconnected; none of them hangs the caller.
#include <gtest/gtest.h>

#include "core/devtools/devtools_connection.h"
#include "core/devtools/devtools_error.h"
#include "tests/support/scripted_websocket_peer.h"

namespace {

using namespace std::chrono_literals;
using Reply = qv::testing::ScriptedWebSocketPeer::Reply;
using Kind = qv::DevToolsError::Kind;

// The outcome of one call: "ok" or the error kind.
std::string call_once(qv::DevToolsConnection& connection) {
    try {
        connection.call("Browser.getVersion", nlohmann::json::object(), "", 1500ms);
        return "ok";
    } catch (const qv::DevToolsError& e) {
        switch (e.kind()) {
            case Kind::Timeout: return "timeout";
            case Kind::Disconnected: return "disconnected";
            default: return "other: " + std::string(e.what());
        }
    }
}

TEST(DevToolsPeerFaults, EachFaultEndsTheCallTheWayItShould) {
    struct Case {
        const char* name;
        std::vector<Reply> script;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"answers", {Reply::Answer}, {"ok", "ok"}},
        {"stray event before the answer", {Reply::Event}, {"ok"}},
        {"answer sent twice", {Reply::AnswerTwice, Reply::Answer}, {"ok", "ok"}},
        {"not JSON, then silence", {Reply::Garbage, Reply::Answer}, {"timeout", "ok"}},
        {"answer to another id", {Reply::WrongId, Reply::Answer}, {"timeout", "ok"}},
        {"silence", {Reply::Silent, Reply::Answer}, {"timeout", "ok"}},
        {"close frame", {Reply::Close}, {"disconnected", "disconnected"}},
        {"connection cut", {Reply::Drop}, {"disconnected", "disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::testing::ScriptedWebSocketPeer peer(c.script);
        auto connection = qv::DevToolsConnection::open(peer.url(), 5s);
        std::vector<std::string> outcomes;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) outcomes.push_back(call_once(*connection));
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_FALSE(peer.received().empty());
    }
}

}  // namespace
