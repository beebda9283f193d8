/*
 * Turns each chat-completion POST into an AiChatRequest, records it, and answers with the oldest
 * pushed reply or, when none is left, with what the script returns. The default script builds its
 * items from the count, first number and video names that read_request found in the prompt. Server
 * handlers and the test's own calls share the queue, script, records and counters under lock_. A
 * delayed answer waits on stopping_cv_, so the destructor can cut it short before it stops the
 * server.
 */
#include "tests/imitations/ai_chat/ai_chat_imitation.h"

#include <regex>

namespace qv::testing {
namespace {

using json = nlohmann::ordered_json;

AiChatRequest read_request(const httplib::Request& req) {
    AiChatRequest request;
    request.path = req.path;
    request.authorization = req.get_header_value("Authorization");
    request.content_type = req.get_header_value("Content-Type");
    request.body = req.body;
    // Parsing without exceptions gives a discarded value for a body that is not JSON. It becomes
    // null here, and the request is still recorded, with its raw body and zero counts.
    request.json = json::parse(req.body, nullptr, false);
    if (request.json.is_discarded()) request.json = nullptr;
    if (!request.json.is_object()) return request;
    request.model = request.json.value("model", "");
    if (request.json.contains("messages") && request.json["messages"].is_array()) {
        // Each user message overwrites the one before, so the last one in the conversation
        // supplies the prompt.
        for (const json& message : request.json["messages"]) {
            if (message.is_object() && message.value("role", "") == "user")
                request.prompt = message.value("content", "");
        }
    }
    std::smatch match;
    if (std::regex_search(request.prompt, match, std::regex("生成 (\\d+) 条")))
        request.batch_count = std::stoi(match[1]);
    if (std::regex_search(request.prompt, match, std::regex("本批编号从 (\\d+) 开始"))) {
        request.start_number = std::stoi(match[1]);
    }
    const std::string marker = "返回的 video 必须与原文件名完全一致：\n";
    const std::size_t at = request.prompt.find(marker);
    if (at != std::string::npos) {
        // The names are a JSON array on the one line after the marker. If no newline follows, npos
        // - begin still exceeds what remains, so substr takes the rest of the prompt.
        const std::size_t begin = at + marker.size();
        const json names =
            json::parse(request.prompt.substr(begin, request.prompt.find('\n', begin) - begin), nullptr, false);
        if (names.is_array()) {
            for (const json& name : names) request.video_names.push_back(name.get<std::string>());
        }
    }
    return request;
}

}  // namespace

AiChatImitation::AiChatImitation() : script_(well_behaved) {
    server_.server().Post(R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
        const AiChatRequest request = read_request(req);
        AiChatReply reply;
        {
            std::lock_guard lock(lock_);
            requests_.push_back(request);
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
            if (!pushed_.empty()) {
                reply = std::move(pushed_.front());
                pushed_.pop_front();
            } else {
                // The script runs while lock_ is held, so it must not call this object's locking
                // methods, such as requests() or set_delay().
                reply = script_(request);
            }
            reply.delay += delay_;
        }
        {
            std::unique_lock lock(lock_);
            // Waiting releases lock_, so other requests can enter and be counted in flight
            // meanwhile. A reply delay of 300 ms with a set_delay of 200 ms holds the answer for
            // 500 ms, unless stopping_ ends the wait first.
            stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
            --in_flight_;
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    });
    server_.start();
}

AiChatImitation::~AiChatImitation() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
}

std::string AiChatImitation::base_url() const {
    return server_.url("/v1");
}

void AiChatImitation::push_reply(AiChatReply reply) {
    std::lock_guard lock(lock_);
    pushed_.push_back(std::move(reply));
}

void AiChatImitation::set_script(Script script) {
    std::lock_guard lock(lock_);
    script_ = std::move(script);
}

void AiChatImitation::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(lock_);
    delay_ = delay;
}

std::vector<AiChatRequest> AiChatImitation::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

int AiChatImitation::max_in_flight() const {
    std::lock_guard lock(lock_);
    return max_in_flight_;
}

AiChatReply AiChatImitation::content_reply(const std::string& content) {
    json body = {
        {"id", "chatcmpl-local"},
        {"object", "chat.completion"},
        {"choices",
         json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})}};
    return {200, body.dump(), "application/json", {}};
}

json AiChatImitation::items_for(const AiChatRequest& request) {
    json items = json::array();
    for (int i = 0; i < request.batch_count; ++i) {
        json item;
        // With start_number 11, batch_count 3 and two names, the captions are numbered 11, 12 and
        // 13 and the third item has no "video" member.
        if (i < static_cast<int>(request.video_names.size())) item["video"] = request.video_names[i];
        item["caption"] = request.model + " 第" + std::to_string(request.start_number + i) + "条文案";
        item["topics"] = {"好物推荐", "日常分享"};
        items.push_back(item);
    }
    return {{"items", items}};
}

AiChatReply AiChatImitation::well_behaved(const AiChatRequest& request) {
    return content_reply(items_for(request).dump());
}

}  // namespace qv::testing
