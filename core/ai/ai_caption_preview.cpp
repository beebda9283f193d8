// The offline preview: sample items from fixed phrases, for trying the wizard without any service.
#include <algorithm>

#include "core/ai/ai_caption.h"
#include "core/base/ai_caption_text.h"
#include "core/base/unicode_text.h"

namespace qv {

// Nothing here is random, so the same parameters give the same items. A count below 1 still yields
// one item.
std::vector<CopywritingItem> generate_local_ai_preview(const AiCopywritingParams& params) {
    static const char* const openings[] = {"今天带你看看", "别错过这次", "认真体验后发现", "给大家整理了",
                                           "如果你也关注"};
    static const char* const benefits[] = {"重点已经浓缩好了", "真实感受都在视频里", "值得关注的细节一次讲清",
                                           "用更简单的方法找到答案", "看完就能抓住关键"};
    auto or_default = [](const std::string& text, const char* fallback) {
        std::string trimmed = trim(text);
        return trimmed.empty() ? std::string(fallback) : trimmed;
    };
    const std::string theme = or_default(params.theme, "今日分享");
    const std::string audience = or_default(params.audience, "正在寻找实用内容的朋友");
    const std::string tone = or_default(params.tone, "自然真诚");
    const std::vector<std::string> required = ai_text::split_words(params.required_words);
    const std::vector<std::string> forbidden = ai_text::split_words(params.forbidden_words);
    const std::string custom = trim(params.custom_prompt);

    std::string topic;
    const std::string candidates[] = {theme, tone, "短视频", "经验分享", "实用内容"};
    // Held between 1 and 5, the size of the candidates array that the loop indexes.
    const int topic_count = std::min(5, std::max(1, params.topic_count));
    for (int k = 0; k < topic_count; ++k) {
        // Spaces go first, so that a "#" typed after a blank is at the front when it is removed: "
        // # 旅行" becomes "#旅行".
        topic += (k ? " #" : "#") + ai_text::remove_leading(ai_text::remove_spaces(candidates[k]), '#');
    }

    std::vector<CopywritingItem> items;
    for (int i = 0; i < std::max(1, params.count); ++i) {
        // Opening and benefit advance together, so the sixth item has the same text as the first.
        std::string caption =
            std::string(openings[i % 5]) + theme + "，特别适合" + audience + "，" + benefits[i % 5] + "。";
        if (!required.empty()) {
            for (std::size_t k = 0; k < required.size(); ++k) caption += (k ? " " : "") + required[k];
            caption += "。";
        }
        // The custom text is cut to 40 characters and loses its closing stop, so that the one
        // added here is not doubled.
        if (!custom.empty()) caption += ai_text::trim_right(ai_text::prefix(custom, 40), U"。", false) + "。";
        // Runs after the required and custom text has been added, so a word that is both required
        // and forbidden is removed.
        for (const std::string& word : forbidden) ai_text::replace_all(caption, word, "");
        // A length of 0 or less sets no limit. With 50, a longer caption is cut to 49 characters,
        // loses trailing commas and stops, and gets one full stop, so it ends within 50.
        if (params.length > 0 && ai_text::length(caption) > static_cast<std::size_t>(params.length)) {
            caption = ai_text::trim_right(ai_text::prefix(caption, std::max(1, params.length - 1)), U"，。") + "。";
        }
        items.push_back({caption, topic, "", "", "AI本地测试预览"});
    }
    return items;
}

}  // namespace qv
