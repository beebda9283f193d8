/*
 * Raw parameters are settled once into a plan, and the plan then feeds the prompt of each batch,
 * which build_chat_request_body wraps into the JSON to send. The builders apply the numbers they
 * are given without checking them, so settle_ai_caption_params has to come first. All functions
 * work from their arguments alone and keep no state.
 */
#include "core/ai/ai_caption_request.h"

#include <algorithm>

#include "core/base/ai_caption_text.h"
#include "core/base/unicode_text.h"

namespace qv {
namespace {

std::string or_default(const std::string& text, const char* fallback) {
    std::string trimmed = trim(text);
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::string json_text_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        // dump() would throw on a name that is not valid UTF-8; the replace handler puts U+FFFD in
        // place of the bad bytes instead. Non-ASCII letters stay readable rather than being
        // escaped.
        out += nlohmann::ordered_json(names[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "]";
}

}  // namespace

// Trimming comes before the cut to the base name, so " C:\v\a.mp4 " gives "a.mp4". Order and
// duplicates are kept.
std::vector<std::string> settle_video_names(const std::vector<std::string>& names) {
    std::vector<std::string> settled;
    for (const std::string& name : names) {
        std::string trimmed = trim(name);
        if (!trimmed.empty()) settled.push_back(ai_text::base_name(trimmed));
    }
    return settled;
}

AiCaptionPlan settle_ai_caption_params(const AiCopywritingParams& params) {
    AiCaptionPlan plan;
    plan.theme = trim(params.theme);
    plan.audience = trim(params.audience);
    plan.tone = trim(params.tone);
    plan.required_text = trim(params.required_words);
    plan.forbidden_text = trim(params.forbidden_words);
    plan.custom_prompt = trim(params.custom_prompt);
    plan.video_names = settle_video_names(params.video_names);
    // Any usable name overrides the requested count. 600 names give a count of 500, and the list
    // is then shortened to match; without names, a count of 0 becomes 1.
    const int wanted = plan.video_names.empty() ? params.count : static_cast<int>(plan.video_names.size());
    plan.count = std::clamp(wanted, 1, AI_MAX_ITEMS);
    if (plan.video_names.size() > static_cast<std::size_t>(plan.count)) plan.video_names.resize(plan.count);
    plan.length = std::clamp(params.length, 20, 500);
    plan.topic_count = std::clamp(params.topic_count, 1, 10);
    plan.required_words = ai_text::split_words(params.required_words);
    plan.forbidden_words = ai_text::split_words(params.forbidden_words);
    plan.timeout_seconds = std::max(15, params.timeout);
    return plan;
}

std::string chat_completions_url(std::string_view api_base) {
    std::string base = trim(api_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Tested after the slashes are removed, so a base of only "/" is refused as well.
    if (base.empty()) throw std::invalid_argument("AI 接口地址不能为空。");
    static constexpr std::string_view suffix = "/chat/completions";
    // A full address is accepted as it stands, which keeps the suffix from being added twice. A
    // base ending in "/v1/" has already lost its slash and ends in "/v1/chat/completions".
    if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return base;
    }
    return base + std::string(suffix);
}

int ai_max_tokens(int batch_count, int length) {
    // Each item is allowed its length plus 80, within 1200 to 8192: 10 items of 100 give 1800,
    // while 5 such items give 900 and are raised to 1200.
    return std::min(8192, std::max(1200, batch_count * (length + 80)));
}

// The limits written here are only requests to the model; normalise_ai_item enforces length,
// topics and word lists on what comes back. An empty `batch_names` leaves out both the name list
// and the "video" key of the example.
std::string build_ai_caption_prompt(const AiCaptionPlan& plan, int batch_count, int start_number,
                                    const std::vector<std::string>& batch_names) {
    const bool named = !batch_names.empty();
    std::vector<std::string> lines = {
        "你是短视频运营文案助手。请为以下内容生成 " + std::to_string(batch_count) + " 条彼此不同的中文短视频文案。",
        "主题/产品：" + or_default(plan.theme, "今日分享"),
        "目标人群：" + or_default(plan.audience, "普通用户"),
        "语气：" + or_default(plan.tone, "自然真诚"),
        "每条文案不超过 " + std::to_string(plan.length) + " 个汉字；每条提供 " + std::to_string(plan.topic_count) +
            " 个话题。",
        "必须包含：" + or_default(plan.required_text, "无"),
        "禁止使用：" + or_default(plan.forbidden_text, "无"),
        "补充要求：" + or_default(plan.custom_prompt, "无"),
        "本批编号从 " + std::to_string(start_number) + " 开始。",
    };
    if (named) {
        lines.push_back(
            "请严格按下面的视频文件名逐条生成，每个文件名只出现一次，返回的 video 必须与原文件名完全一致：");
        lines.push_back(json_text_list(batch_names));
    }
    lines.push_back("不要解释，不要使用 Markdown，只返回严格 JSON：");
    // The keys shown to the model are the ones the reply code looks up: "items" in
    // extract_reply_items, the others in normalise_ai_item. A key renamed here must be renamed
    // there too. The ordered type prints them in the order they are set.
    nlohmann::ordered_json example;
    if (named) example["video"] = "原始视频文件名";
    example["caption"] = "文案";
    example["topics"] = {"话题1", "话题2"};
    lines.push_back(nlohmann::ordered_json{{"items", nlohmann::ordered_json::array({example})}}.dump());

    std::string prompt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) prompt += '\n';
        prompt += lines[i];
    }
    return trim(prompt);
}

nlohmann::ordered_json build_chat_request_body(const std::string& model, const std::string& prompt, int batch_count,
                                               int length) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array({
        nlohmann::ordered_json{{"role", "system"}, {"content", AI_SYSTEM_MESSAGE}},
        nlohmann::ordered_json{{"role", "user"}, {"content", prompt}},
    });
    body["temperature"] = 0.8;
    // The token limit follows the size of this batch, not the whole generation, so `batch_count`
    // must be the number the prompt asks for.
    body["max_tokens"] = ai_max_tokens(batch_count, length);
    return body;
}

}  // namespace qv
