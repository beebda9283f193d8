#pragma once
// A DevTools peer that misbehaves on cue, for the DevTools client's protocol faults: a WebSocket server on
// 127.0.0.1 (kernel-chosen port) that answers each request frame as its script says. The last entry of the
// script repeats for every later request.
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

class ScriptedWebSocketPeer {
public:
    enum class Reply {
        Answer,       // {"id": <request id>, "result": {}}
        WrongId,      // an answer to an id nobody asked for
        Garbage,      // a frame that is not JSON
        Event,        // an unrelated event ({"method": ...}) and then the answer
        AnswerTwice,  // the answer, then the same answer again
        Silent,       // no answer at all
        Close,        // a WebSocket close instead of an answer
        Drop,         // the TCP connection cut without a close frame
    };

    explicit ScriptedWebSocketPeer(std::vector<Reply> script);
    ~ScriptedWebSocketPeer();
    ScriptedWebSocketPeer(const ScriptedWebSocketPeer&) = delete;
    ScriptedWebSocketPeer& operator=(const ScriptedWebSocketPeer&) = delete;

    int port() const;
    // "ws://127.0.0.1:<port>/devtools/browser/scripted"
    std::string url() const;
    // Every request frame received so far, as text.
    std::vector<std::string> received() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qv::testing
