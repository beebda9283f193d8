#pragma once
// What a publishing run needs of an account's browser and of the publish-page automation. The DevTools
// client, the profile launch and the creator-page checks supply them in production; tests of the run's
// decisions can supply their own.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "core/browser/creator_page_checks.h"
#include "platform/signal_flag.h"
#include "publishing/automation_host.h"

namespace qv {

struct WorkListCheck {
    bool recent = false;  // the newest non-pinned work is this submission
    std::string marker;
    std::string label;
};

enum class PublishPageState { Ready, LoginRequired, Unreadable };

class PublishPage {
public:
    virtual ~PublishPage() = default;
    virtual void accept_dialogs() = 0;
    virtual void navigate(const std::string& url, std::chrono::milliseconds timeout) = 0;
    virtual std::string title() = 0;
    // Waits (bounded) until the page shows a publish-page element or a login marker.
    virtual PublishPageState wait_publish_page(std::chrono::milliseconds timeout) = 0;
    // Opens the work list and polls it for a work submitted at or after `submitted_after` (seconds since
    // the epoch) that differs from `previous_marker`; a set `stop` cuts the polling short.
    virtual WorkListCheck verify_recent_work(double submitted_after, const std::string& previous_marker,
                                             std::chrono::seconds timeout, const SignalFlag* stop) = 0;
    virtual void quit() = 0;
};

class PublishBrowser {
public:
    virtual ~PublishBrowser() = default;
    // Closes any browser of the profile, launches it on the account's port (through `proxy`, or directly
    // when none) and attaches a page session.
    virtual std::unique_ptr<PublishPage> open(const nlohmann::ordered_json& account, bool headless,
                                              const std::optional<ProxyEndpoint>& proxy,
                                              const std::function<void(const std::string&)>& log) = 0;
    // Ends every browser started on the profile folder.
    virtual void close_profile(const std::string& profile_dir) = 0;
};

// The step of a post the automation was in when it failed.
enum class PostStage { None, Upload, Caption, Cover, Music, Mount, HotTopic, Declaration, Location, Schedule, Submit };

struct AutomationOutcome {
    enum class Kind { Submitted, NotSubmitted, Stopped, TimedOut };
    Kind kind = Kind::NotSubmitted;
    std::string detail;           // failure text (the time-out message for TimedOut)
    bool submit_clicked = false;  // the submit button was clicked at least once
    PostStage failed_stage = PostStage::None;  // the step an unsubmitted post ended in
};

// Called on the automation's thread right before the first click on the submit button; false (or an
// error) means "do not click": the call then ends without submitting.
using BeforeSubmitFn = std::function<bool()>;

// One post on the publish page: runs under its own time-out and returns only after the call has stopped
// touching the page. `stop` set while it runs ends it as Stopped. `before_submit` (when given) runs right
// before the first click on the submit button.
class PageAutomation {
public:
    virtual ~PageAutomation() = default;
    virtual AutomationOutcome run_video(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                        const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                        const BeforeSubmitFn& before_submit) = 0;
    virtual AutomationOutcome run_image(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                        const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                        const BeforeSubmitFn& before_submit) = 0;
};

}  // namespace qv
