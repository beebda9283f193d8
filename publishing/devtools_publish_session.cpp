/*
 * Puts a publishing run's page, browser and automation on top of a DevTools page. Opening an
 * account launches its browser and wraps the resulting page; the run then navigates it, waits for
 * the publish page and looks for the submitted post on the work list. The video and image runs
 * unwrap the same page and hand it to one shared routine, differing only in the post kind.
 */
#include "publishing/devtools_publish_session.h"

#include <algorithm>
#include <thread>

#include "core/browser/chrome_lookup.h"
#include "core/browser/creator_page_checks.h"
#include "core/browser/profile_browser.h"
#include "core/proxy/proxy_chrome.h"
#include "publishing/publish_page_automation.h"
#include "publishing/row_text.h"

namespace qv {

using namespace std::chrono_literals;

void DevToolsPublishPage::accept_dialogs() { page_.set_auto_handle_alert(true, true); }

void DevToolsPublishPage::navigate(const std::string& url, std::chrono::milliseconds timeout) {
    page_.get(url, 0, timeout);
}

std::string DevToolsPublishPage::title() { return page_.title(); }

// Reads the page every 250 ms until it can tell its state. The login check comes before the upload
// signs, so a page matching both counts as needing a login. With a timeout of zero the page is not
// read at all and the answer is Unreadable.
PublishPageState DevToolsPublishPage::wait_publish_page(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            std::string url = page_.url();
            auto body = page_.run_js("return document.body ? document.body.innerText : ''");
            // A result that is not a string counts as empty text, leaving the URL and the page
            // elements to decide.
            std::string text = body.is_string() ? body.get<std::string>() : std::string();
            if (creator_login_required(url, text)) return PublishPageState::LoginRequired;
            if (!page_.eles("@class^_upload-icon_").empty() || !page_.eles("text=上传图文").empty())
                return PublishPageState::Ready;
        } catch (const std::exception&) {
            // Still loading or navigating: read again.
        }
        std::this_thread::sleep_for(250ms);
    }
    return PublishPageState::Unreadable;
}

WorkListCheck DevToolsPublishPage::verify_recent_work(double submitted_after, const std::string& previous_marker,
                                                      std::chrono::seconds timeout, const SignalFlag* stop) {
    // One look answers at once whenever the list shows any work (or none at all), so a list that shows the
    // new work late would be read as "not published" long before the time is up. Reload it until then.
    auto stopped = [stop] { return stop && stop->is_set(); };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Each look is given the time that remains, but at least one second, so the last one may
        // run slightly past the deadline.
        auto [recent, snapshot] =
            verify_recent_creator_work(page_, submitted_after, previous_marker, std::max(1.0, left), stopped);
        // No further look starts if the two-second pause would reach the deadline. With a 20 s
        // limit, a look ending at 17 s is followed by another at 19 s, while one ending at 18 s is
        // the last.
        if (recent || stopped() || std::chrono::steady_clock::now() + 2s >= deadline)
            return {recent, snapshot.marker, snapshot.label};
        // A stop that arrives during the pause ends the search at once. Without a flag the comma
        // expression sleeps and yields false, so the loop goes on to its time limit.
        if (stop ? stop->wait_for(2s) : (std::this_thread::sleep_for(2s), false))
            return {false, snapshot.marker, snapshot.label};
    }
}

void DevToolsPublishPage::quit() { page_.quit(); }

std::unique_ptr<PublishPage> ProfilePublishBrowser::open(const nlohmann::ordered_json& account, bool headless,
                                                         const std::optional<ProxyEndpoint>& proxy,
                                                         const std::function<void(const std::string&)>& log) {
    ProfileLaunch launch;
    launch.name = row_cell_text(account, "name");
    launch.profile_dir = row_cell_text(account, "profile_dir");
    // An account without a port gets 0.
    launch.port = account.value("port", 0);
    launch.headless = headless;
    launch.chrome = chrome_.empty() ? std::filesystem::path(chrome_path()) : chrome_;
    launch.proxy_args = chrome_proxy_arguments(proxy, launch.profile_dir.string());
    return std::make_unique<DevToolsPublishPage>(open_profile_browser(launch, log));
}

void ProfilePublishBrowser::close_profile(const std::string& profile_dir) { close_profile_chrome(profile_dir); }

namespace {
const Page& devtools_page(PublishPage& page) {
    // The interface allows other page types, but the automation needs the DevTools page inside.
    // The returned reference is into the caller's object and is valid only while that lives.
    auto* p = dynamic_cast<DevToolsPublishPage*>(&page);
    if (!p) throw std::logic_error("page automation needs a DevTools page");
    return p->page();
}
}  // namespace

AutomationOutcome DevToolsPageAutomation::run_video(AutomationHost& host, const nlohmann::ordered_json& task,
                                                    int row_id, const nlohmann::ordered_json& row, PublishPage& page,
                                                    const SignalFlag& stop, const BeforeSubmitFn& before_submit) {
    return run_publish_post(PostKind::Video, host, task, row_id, row, devtools_page(page), PUBLISH_POST_LIMIT, &stop,
                            before_submit);
}

AutomationOutcome DevToolsPageAutomation::run_image(AutomationHost& host, const nlohmann::ordered_json& task,
                                                    int row_id, const nlohmann::ordered_json& row, PublishPage& page,
                                                    const SignalFlag& stop, const BeforeSubmitFn& before_submit) {
    return run_publish_post(PostKind::Image, host, task, row_id, row, devtools_page(page), PUBLISH_POST_LIMIT, &stop,
                            before_submit);
}

}  // namespace qv
