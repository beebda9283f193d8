#pragma once
// The OpenAI-compatible chat-completion providers the console knows, in the order every provider list shows them.
// The base addresses come from the endpoint settings so that tests can point them at a local imitation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct AiProviderPreset {
    std::string id;
    std::string label;
    std::string api_base;
    std::vector<std::string> models;  // the first is the provider's default model
};

std::vector<AiProviderPreset> AI_PROVIDER_PRESETS();
std::optional<AiProviderPreset> ai_provider_preset(std::string_view id);
bool is_ai_provider_id(std::string_view id);

}  // namespace qv
