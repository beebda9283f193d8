#pragma once
// AI caption generation over OpenAI-compatible chat-completion services: strict JSON asked for in batches of at
// most 10 items, every reply validated and normalised, and one job spread over up to 4 models at once with the
// share of a failed model handed to one that worked, so that a pool never ends up with missing rows.
//
// The results are copywriting pool items; their source names the provider and model. All calls block.
// The API key is revealed only into the request's Authorization header: it never enters an error text.
#include <string>
#include <vector>

#include "core/ai/ai_caption_request.h"
#include "core/workbooks/copywriting.h"
#include "core/store/json_store.h"

namespace qv {

// Which service one generation calls.
struct AiChatTarget {
    std::string provider;  // a provider id of the presets
    std::string api_key;
    std::string api_base;  // empty: the preset's
    std::string model;
};

// Exactly as many items as asked, one batch after another on one model.
std::vector<CopywritingItem> generate_ai_copywriting(const AiChatTarget& target, const AiCopywritingParams& params);

// The items in row order, row p made by usable target p mod n; at most 4 calls run at once. A failed share is
// made again on a model that worked; the result is whole or the call fails.
std::vector<CopywritingItem> generate_ai_copywriting_distributed(const std::vector<AiChatTarget>& targets,
                                                                 const AiCopywritingParams& params);
// The same over the settings' model configurations, read with their keys revealed.
std::vector<CopywritingItem> generate_ai_copywriting_distributed(const std::vector<AiModelConfig>& configs,
                                                                 const AiCopywritingParams& params);

// Sample items from fixed phrases, made without any service.
std::vector<CopywritingItem> generate_local_ai_preview(const AiCopywritingParams& params);

}  // namespace qv
