/*
 * Reading a reply runs in one direction: read_chat_content takes the HTTP body down to plain text,
 * read_batch_items has extract_reply_items find the JSON list in that text, and normalise_ai_item
 * turns each element into a pool item or drops it. match_video_names is a separate last step that
 * works on the finished items and changes nothing but their video. No state outlives a call.
 * Failures leave as AiCopywritingError with a finished message, while a single unusable element is
 * skipped and shows only in the batch count.
 */
#include "core/ai/ai_caption_reply.h"

#include <algorithm>

#include "core/base/ai_caption_text.h"
#include "core/base/json_values.h"
#include "core/base/unicode_text.h"
#include "platform/json_depth.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Empty in the loose sense (null, "", false, 0, an empty list or object), so that such a member falls through to the
// next key.
bool is_empty_value(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// The pointer refers into `object`, so it is valid only while that value lives unchanged. A null
// pointer means the key is absent; a key holding null still gives a pointer.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value that is only white space counts as missing too, because the test after trimming repeats
// the choice. With {"video": "", "视频": "a.mp4"} the first key is passed over and "a.mp4" is
// returned.
std::string first_text(const json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const json* value = member(object, key);
        if (!value || is_empty_value(*value)) continue;
        std::string text = trim(json_text(*value));
        if (!text.empty()) return text;
    }
    return "";
}

std::string error_message(const json& body) {
    if (!body.is_object()) return "";
    const json* error = member(body, "error");
    if (!error || !error->is_object()) return "";
    const json* message = member(*error, "message");
    return message ? trim(json_text(*message)) : "";
}

std::optional<json> parse_json(const std::string& text) {
    // The depth is checked on the raw text, so a reply nested too deeply is refused before a value
    // is built from it.
    if (!json_depth_within(text)) return std::nullopt;
    // The last argument turns parser exceptions off; bad JSON comes back as a discarded value,
    // which becomes nullopt like the depth refusal.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// "```json\n{}\n```" becomes "{}". The closing fence is optional, so a reply that stops early
// still loses its opening marks. Text must start with the fence itself: a blank before it leaves
// everything unchanged, which is why the content is trimmed beforehand.
std::string strip_fence(std::string text) {
    if (!text.starts_with("```")) return text;
    text.erase(0, 3);
    if (text.size() >= 4 && case_fold(text.substr(0, 4)) == "json") text.erase(0, 4);
    std::vector<char32_t> points = utf8_code_points(text);
    points.erase(points.begin(), std::find_if_not(points.begin(), points.end(), is_unicode_space));
    // The size test has to come first, since end() - 3 would otherwise point before the start of a
    // short vector.
    if (points.size() >= 3 && std::all_of(points.end() - 3, points.end(), [](char32_t c) { return c == U'`'; })) {
        points.resize(points.size() - 3);
        while (!points.empty() && is_unicode_space(points.back())) points.pop_back();
    }
    return utf8_from_code_points(points);
}

// List elements stay whole even with blanks inside, whereas any other non-null value is split as
// text: "#a #b，c" gives a, b and c. Pieces may be empty here, for example from "#";
// normalise_ai_item skips those.
std::vector<std::string> topic_pieces(const json& value) {
    std::vector<std::string> pieces;
    if (value.is_array()) {
        for (const json& element : value) pieces.push_back(trim(json_text(element)));
    } else if (!value.is_null()) {
        pieces = ai_text::split_words(json_text(value));
    }
    for (std::string& piece : pieces) piece = ai_text::remove_leading(piece, '#');
    return pieces;
}

}  // namespace

std::string read_chat_content(const std::string& provider_label, long status, const std::string& body_text) {
    const std::optional<json> parsed = parse_json(body_text);
    if (!parsed) {
        throw AiCopywritingError(provider_label + " 返回了无法识别的响应（HTTP " + std::to_string(status) + "）。");
    }
    const json& body = *parsed;
    if (status >= 400) {
        std::string message = error_message(body);
        if (message.empty()) message = "请检查 API Key、模型名称、余额和接口地址。";
        throw AiCopywritingError(provider_label + " 调用失败（HTTP " + std::to_string(status) + "）：" + message);
    }
    // `content` points into `parsed`, which therefore has to stay alive until the text has been
    // copied out below.
    const json* content = nullptr;
    if (body.is_object()) {
        const json* choices = member(body, "choices");
        // The emptiness test guards the index, because [0] on a const empty array is undefined.
        if (choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            const json* message = member((*choices)[0], "message");
            if (message && message->is_object()) content = member(*message, "content");
        }
    }
    // A service may report a failure with a status below 400, so the body's own error message is
    // preferred here over the general one.
    if (!content || content->is_null()) {
        std::string message = error_message(body);
        throw AiCopywritingError(message.empty() ? "AI 接口没有返回文案内容。" : message);
    }
    std::string text;
    // Content given as a list of parts is joined without a separator, each part trimmed first.
    // Parts that are objects without "text" add nothing.
    if (content->is_array()) {
        for (const json& part : *content) {
            if (part.is_object()) {
                const json* part_text = member(part, "text");
                text += trim(part_text ? json_text(*part_text) : "");
            } else {
                text += trim(json_text(part));
            }
        }
    } else {
        text = json_text(*content);
    }
    return trim(text);
}

json extract_reply_items(const std::string& content) {
    const std::string text = strip_fence(content);
    std::optional<json> data = parse_json(text);
    if (!data) {
        // Prose around the object is cut away by taking everything from the first "{" to the last
        // "}": `Result: {"items": []} Done` is parsed again as `{"items": []}`.
        const std::size_t open = text.find('{');
        const std::size_t close = text.rfind('}');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            throw AiCopywritingError("AI 返回内容不是有效 JSON，请更换模型或重试。");
        }
        data = parse_json(text.substr(open, close - open + 1));
        if (!data) throw AiCopywritingError("AI 返回的文案格式无法识别，请重试。");
    }
    if (data->is_array()) return *data;
    if (!data->is_object()) throw AiCopywritingError("AI 返回数据格式错误。");
    const json* items = member(*data, "items");
    // An object without a list under "items" is not an error at this point; it yields no items,
    // and read_batch_items then reports the shortage.
    return items && items->is_array() ? *items : json::array();
}

// The order of the steps matters. Forbidden words go first, so a required word damaged by their
// removal is noticed as missing and appended. The length cut comes last, so that text added for
// required words is counted as well.
std::optional<CopywritingItem> normalise_ai_item(const json& element, const AiCaptionPlan& plan,
                                                 const std::string& source) {
    if (!element.is_object()) return std::nullopt;
    std::string caption = first_text(element, {"caption"});
    if (caption.empty()) caption = first_text(element, {"文案"});

    std::vector<std::string> topics;
    // The first key present wins, even when its value is null or empty: with "topics": [] the
    // other two keys are not looked at. This differs from first_text, which moves on past empty
    // values.
    for (const char* key : {"topics", "topic", "话题"}) {
        if (const json* value = member(element, key)) {
            topics = topic_pieces(*value);
            break;
        }
    }
    for (const std::string& word : plan.forbidden_words) {
        ai_text::replace_all(caption, word, "");
        for (std::string& topic : topics) ai_text::replace_all(topic, word, "");
    }

    std::vector<std::string> missing;
    for (const std::string& word : plan.required_words) {
        if (caption.find(word) == std::string::npos) missing.push_back(word);
    }
    if (!missing.empty()) {
        // Stripping the stop before adding one leaves exactly one between the text and the words:
        // "好看。" with A and B missing becomes "好看。A B".
        caption = ai_text::trim_right(caption, U"。") + "。";
        for (std::size_t i = 0; i < missing.size(); ++i) caption += (i ? " " : "") + missing[i];
        caption = trim(caption);
    }
    if (ai_text::length(caption) > static_cast<std::size_t>(plan.length)) {
        // One character is held back for the closing stop. At a length of 20, a caption of 25
        // characters is cut to 19, loses any trailing comma or stop, and ends with "。", so it
        // never exceeds 20.
        caption = ai_text::prefix(caption, static_cast<std::size_t>(std::max(1, plan.length - 1)));
        caption = ai_text::trim_right(caption, U"，。") + "。";
    }

    std::string topic;
    int kept = 0;
    for (const std::string& piece : topics) {
        // Blanks separate the topics in the joined string, so none may remain inside a topic.
        // Empty pieces are skipped before the limit is tested and do not use up a place: a, "", b
        // with a limit of 2 gives "#a #b".
        const std::string cleaned = ai_text::remove_spaces(piece);
        if (cleaned.empty()) continue;
        if (kept == plan.topic_count) break;
        topic += (kept++ ? " #" : "#") + cleaned;
    }
    if (caption.empty() && topic.empty()) return std::nullopt;

    return CopywritingItem{caption, topic, first_text(element, {"account", "指定账号"}),
                           first_text(element, {"video", "视频", "文件名", "指定视频"}), source};
}

std::vector<CopywritingItem> read_batch_items(const std::string& content, const AiCaptionPlan& plan, int batch_count,
                                              const std::string& source) {
    std::vector<CopywritingItem> items;
    for (const json& element : extract_reply_items(content)) {
        if (auto item = normalise_ai_item(element, plan, source)) items.push_back(std::move(*item));
    }
    if (items.size() < static_cast<std::size_t>(batch_count)) {
        throw AiCopywritingError("AI 本次只返回 " + std::to_string(items.size()) + " 条有效文案，预期 " +
                                 std::to_string(batch_count) + " 条，请重试。");
    }
    // The check above guarantees enough items, so this can only shorten the list.
    items.resize(batch_count);
    return items;
}

// `names` must already be base names, as settle_video_names makes them, because only the item's
// side is reduced here. For names a.mp4, b.mp4 and two items that both say "B.mp4", the first item
// takes b.mp4 and the second is left for the later loop, which gives it a.mp4.
void match_video_names(std::vector<CopywritingItem>& items, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<std::string> folded;
    for (const std::string& name : names) folded.push_back(case_fold(name));
    // `used` runs parallel to `names` and `placed` to `items`. Marking positions rather than texts
    // lets a name listed twice serve two items.
    std::vector<bool> used(names.size(), false);
    std::vector<bool> placed(items.size(), false);

    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string wanted = case_fold(ai_text::base_name(items[i].video));
        if (wanted.empty()) continue;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (!used[k] && folded[k] == wanted) {
                items[i].video = names[k];
                used[k] = placed[i] = true;
                break;
            }
        }
    }
    // This needs the matching loop to have finished for every item; otherwise an unmatched item
    // could take a name that a later item asked for.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (placed[i]) continue;
        auto next = std::find(used.begin(), used.end(), false);
        // With more items than names the unused ones run out, and each remaining item gets the
        // first name.
        const std::size_t k = next == used.end() ? 0 : static_cast<std::size_t>(next - used.begin());
        items[i].video = names[k];
        used[k] = true;
    }
}

}  // namespace qv
