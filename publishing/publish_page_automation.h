#pragma once
// The publish-page automation of the older edition's window, callable without that window: it reads its
// run control, log emitter and per-post choices from an AutomationHost (the window itself, or the account
// run's LegacyAdapter). Each call runs on a thread of its own under a time limit; a call past its limit is
// cancelled through the DevTools client and joined, so it never touches the page after the caller decided.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/devtools/page.h"
#include "publishing/automation_host.h"
#include "publishing/publish_session.h"

namespace qv {

// A page automation call that did not finish within its limit.
class AutomationTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PostKind { Video, Image };

// One post under `limit`: Submitted after the work-management heading showed, Stopped when the host's flag
// said stop or `stop` was set, TimedOut past the limit, NotSubmitted on any other failure.
AutomationOutcome run_publish_post(PostKind kind, AutomationHost& host, const nlohmann::ordered_json& task,
                                   int row_id, const nlohmann::ordered_json& row, const Page& page,
                                   std::chrono::milliseconds limit, const SignalFlag* stop = nullptr,
                                   const BeforeSubmitFn& before_submit = nullptr);

// The older edition's entry points: true, false, or no value when stopped; AutomationTimeout past the limit.
std::optional<bool> runVideoTask(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                 const nlohmann::ordered_json& row, const Page& page);
std::optional<bool> runVideoTask2(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                  const nlohmann::ordered_json& row, const Page& page);
std::optional<bool> runImgTask(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                               const nlohmann::ordered_json& row, const Page& page);

// Process-wide time the automation spent in its fixed pauses and in DevTools lookups (waits for elements
// included), for the overhead benchmark.
struct AutomationTimings {
    std::chrono::microseconds fixed_pauses{0};
    std::chrono::microseconds lookups{0};
};
AutomationTimings automation_timings();

inline constexpr std::chrono::milliseconds PUBLISH_POST_LIMIT{60000};
inline constexpr std::chrono::milliseconds PUBLISH_POST_LIMIT_LONG{240000};

// Images of a photo post: a folder's entries in name order, or the single file; empty when neither.
std::vector<std::string> photo_upload_list(const std::string& media_path);
// Topics as typed: split at white space, each without its leading "#" (typing adds exactly one).
std::vector<std::string> topics_to_type(const std::string& cell);
// The photo music's search lines, one of which is typed: the text split at every line break.
std::vector<std::string> music_search_lines(const std::string& text);

}  // namespace qv
