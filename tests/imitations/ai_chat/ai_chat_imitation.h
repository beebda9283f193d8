#pragma once
// A local OpenAI-compatible chat-completion service. By default it answers every POST ".../chat/completions" the
// way a well-behaved model does: as many items as the prompt asks for, one per listed video name. Tests script
// other answers (fenced JSON, prose around an object, lists of the wrong length, HTTP errors with and without
// JSON bodies, stalls) per request, and read back what it received and how many requests it held at once.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/imitations/local_server.h"

namespace qv::testing {

struct AiChatRequest {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;             // as received
    nlohmann::ordered_json json;  // parsed body (null when it was not JSON)
    std::string model;
    std::string prompt;                    // the user message
    int batch_count = 0;                   // "生成 {n} 条" of the prompt
    int start_number = 0;                  // "本批编号从 {n} 开始。"
    std::vector<std::string> video_names;  // the listed names, when the prompt lists any
};

struct AiChatReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // held this long before answering (a stall)
};

class AiChatImitation {
public:
    using Script = std::function<AiChatReply(const AiChatRequest&)>;

    AiChatImitation();
    ~AiChatImitation();

    // "http://127.0.0.1:{port}/v1": a base address as operators enter it.
    std::string base_url() const;

    // Replies used in order before the script; each is used once.
    void push_reply(AiChatReply reply);
    // Answers requests once the pushed replies are used up (the default is `well_behaved`).
    void set_script(Script script);
    // Every answer waits this long first, so that calls overlap visibly.
    void set_delay(std::chrono::milliseconds delay);

    std::vector<AiChatRequest> requests() const;
    int max_in_flight() const;

    // 200 with the text as choices[0].message.content.
    static AiChatReply content_reply(const std::string& content);
    // The object {"items": [...]} that answers the request: one item per asked-for entry, captions naming the
    // model and the row number, two topics each.
    static nlohmann::ordered_json items_for(const AiChatRequest& request);
    static AiChatReply well_behaved(const AiChatRequest& request);

private:
    AiChatReply answer(const AiChatRequest& request);

    LocalServer server_;
    mutable std::mutex lock_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::deque<AiChatReply> pushed_;
    Script script_;
    std::chrono::milliseconds delay_{0};
    std::vector<AiChatRequest> requests_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
};

}  // namespace qv::testing
