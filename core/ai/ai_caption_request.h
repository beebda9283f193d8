#pragma once
// What one AI caption generation asks for: its parameters as the wizard gives them, their settled form, and the
// chat-completion request of one batch.
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Service and reply failures; the text is the finished message for the operator. Bad parameters raise
// std::invalid_argument with the finished message instead.
class AiCopywritingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called with (items done, items wanted); the distributed form calls it from several threads at once.
using AiProgressCallback = std::function<void(int done, int wanted)>;

struct AiCopywritingParams {
    std::string theme;
    std::string audience;
    std::string tone;
    int count = 1;
    int length = 100;
    int topic_count = 3;
    std::string required_words;  // separated by "," "，" "、" or white space
    std::string forbidden_words;
    std::string custom_prompt;
    std::vector<std::string> video_names;  // when any remain after trimming: one item per name
    int timeout = 120;                     // seconds; each call waits at least 15
    AiProgressCallback progress_callback;
    // Polled while a request runs; true ends the generation with an error (a closing window stops it this way).
    std::function<bool()> cancelled;
};

// The parameters after trimming, clamping and splitting, shared by every batch of one generation.
struct AiCaptionPlan {
    std::string theme;
    std::string audience;
    std::string tone;
    std::string required_text;
    std::string forbidden_text;
    std::string custom_prompt;
    int count = 1;
    int length = 100;
    int topic_count = 3;
    std::vector<std::string> required_words;
    std::vector<std::string> forbidden_words;
    std::vector<std::string> video_names;  // base names, at most `count`; empty when names are not used
    int timeout_seconds = 120;
};

inline constexpr int AI_MAX_ITEMS = 500;
inline constexpr int AI_BATCH_SIZE = 10;
inline constexpr const char* AI_SYSTEM_MESSAGE = "只输出可解析的 JSON，文案真实自然，避免夸大和违规承诺。";

// Trimmed names without empties, each reduced to its base name.
std::vector<std::string> settle_video_names(const std::vector<std::string>& names);
// The count follows the names when there are any; count 1..500, length 20..500, topic_count 1..10.
AiCaptionPlan settle_ai_caption_params(const AiCopywritingParams& params);

// The request address for a base address; an empty base raises "AI 接口地址不能为空。".
std::string chat_completions_url(std::string_view api_base);

int ai_max_tokens(int batch_count, int length);
std::string build_ai_caption_prompt(const AiCaptionPlan& plan, int batch_count, int start_number,
                                    const std::vector<std::string>& batch_names);
nlohmann::ordered_json build_chat_request_body(const std::string& model, const std::string& prompt, int batch_count,
                                               int length);

}  // namespace qv
