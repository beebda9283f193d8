#pragma once
// Reading a chat-completion reply into pool items: the content, the JSON inside it, each item normalised to the
// plan's limits, and each item tied to one of the batch's video names.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/ai/ai_caption_request.h"
#include "core/workbooks/copywriting.h"

namespace qv {

// The reply's text content; raises AiCopywritingError with the operator's message for a reply that is not JSON,
// an HTTP error or a reply without content. The non-JSON check comes before the status check.
std::string read_chat_content(const std::string& provider_label, long status, const std::string& body);

// The raw item list inside the content (a fenced block, prose around an object, or a bare list).
nlohmann::ordered_json extract_reply_items(const std::string& content);

// One pool item, or nothing for an element that is not an object or whose caption and topic end up empty.
std::optional<CopywritingItem> normalise_ai_item(const nlohmann::ordered_json& element, const AiCaptionPlan& plan,
                                                 const std::string& source);

// The batch's items from the content: exactly `batch_count`, surplus dropped; fewer raise the short-batch error.
std::vector<CopywritingItem> read_batch_items(const std::string& content, const AiCaptionPlan& plan, int batch_count,
                                              const std::string& source);

// Sets each item's `video` to one of the batch's names. Names the model returned are matched first (base name,
// case-folded), each name at most once, so a name the model repeats never takes another video's place; the
// items left over take the unused names in order. The items keep their order.
void match_video_names(std::vector<CopywritingItem>& items, const std::vector<std::string>& names);

}  // namespace qv
