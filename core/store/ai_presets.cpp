/*
 * Builds the provider list afresh on each call from the current endpoint settings; lookup and id
 * check both read it.
 */
#include "core/store/ai_presets.h"

#include "core/base/endpoints.h"

namespace qv {

std::vector<AiProviderPreset> AI_PROVIDER_PRESETS() {
    const Endpoints& e = endpoints();
    return {
        {"deepseek", "DeepSeek API", e.ai_deepseek, {"deepseek-v4-flash", "deepseek-v4-pro"}},
        {"qwen", "阿里云百炼·通义千问", e.ai_qwen, {"qwen-flash", "qwen-plus", "qwen-max"}},
        {"doubao", "豆包 API（火山方舟）", e.ai_doubao, {"doubao-seed-2-0-mini-260428"}},
    };
}

std::optional<AiProviderPreset> ai_provider_preset(std::string_view id) {
    // The temporary list dies with the loop, so the match is returned by value; ids match exactly,
    // case included.
    for (auto& p : AI_PROVIDER_PRESETS())
        if (p.id == id) return p;
    return std::nullopt;
}

bool is_ai_provider_id(std::string_view id) {
    return ai_provider_preset(id).has_value();
}

}  // namespace qv
