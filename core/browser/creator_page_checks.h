#pragma once
// What the publishing run reads of the creator centre, as text rules on the page text: the login page, the work
// count, the newest work that is not pinned with its date, and whether it can be the post just submitted; and
// the polling of the work-management page built on them.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/devtools/page.h"

namespace qv {

// The creator centre asks for a login; the message is finished for the operator.
class CreatorLoginRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* CREATOR_LOGIN_EXPIRED_PUBLISH = "账号登录已失效，请重新扫码登录。";
inline constexpr const char* CREATOR_LOGIN_EXPIRED_MANAGE = "快手创作者中心登录已失效，请重新扫码登录。";

struct CreatorWorkSnapshot {
    std::string marker;  // "<date text>|<title>", "__EMPTY__", or empty
    std::string label;
    bool operator==(const CreatorWorkSnapshot&) const = default;
};

// A calendar date-time without time zone, as the work list shows it.
struct WorkDateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    auto operator<=>(const WorkDateTime&) const = default;
};

bool creator_login_required(const std::string& url, const std::string& body);
std::optional<int> creator_work_count(const std::string& body);
std::string creator_latest_work_marker(const std::string& body);
std::optional<WorkDateTime> creator_marker_datetime(const std::string& marker);
// submitted_after: wall-clock seconds since the epoch, read in this computer's local time.
bool creator_snapshot_is_recent(const CreatorWorkSnapshot& snapshot, double submitted_after,
                                const std::string& previous_marker = "");
bool retryable_pre_submit_failure(const std::string& detail);

// Opens the work-management page and polls its text once a second for max(8, timeout_s) seconds or until
// stopped() holds. Throws CreatorLoginRequired on a login page and the navigation's own error; every other read
// error is retried and ends up in the label.
CreatorWorkSnapshot load_creator_work_snapshot(const Page& page, double timeout_s,
                                               const std::function<bool()>& stopped);
std::pair<bool, CreatorWorkSnapshot> verify_recent_creator_work(const Page& page, double submitted_after,
                                                                 const std::string& previous_marker,
                                                                 double timeout_s,
                                                                 const std::function<bool()>& stopped);

}  // namespace qv
