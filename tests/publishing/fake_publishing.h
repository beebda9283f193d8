#pragma once
// A scripted browser and page automation for tests of the run's decisions (limits, attempts, records,
// events) without Chromium. The script says what the page shows, what each attempt returns and what the
// work list answers; every call is written to `calls`.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/browser/profile_browser.h"
#include "publishing/publish_scheduler.h"
#include "publishing/publish_session.h"
#include "publishing/worker_entry.h"

namespace qv::testing_fakes {

struct Script {
    PublishPageState state = PublishPageState::Ready;
    std::string title = "发布作品 - 创作者中心";
    // One per attempt, in order; when they run out every attempt is Submitted with the submit clicked.
    std::deque<AutomationOutcome> outcomes;
    // One per work-list check; when they run out every check finds a new work.
    std::deque<WorkListCheck> checks;
    int log_flood = 0;         // log lines each attempt emits through the host
    int attempt_ms = 0;        // time each attempt takes (it ends early, as Stopped, on a stop)
    std::string done_marker;   // file written when the page is quit
    std::string closed_marker;  // file written when a profile's browser is closed
    bool throw_on_open = false;
    bool nested_open_error = false;  // the attach fails and the launch error carries that failure as its cause
    std::string open_error = "账号“甲”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。";

    static Script from_json(const nlohmann::ordered_json& doc) {
        Script s;
        std::string state = doc.value("state", "ready");
        s.state = state == "login" ? PublishPageState::LoginRequired
                  : state == "unreadable" ? PublishPageState::Unreadable : PublishPageState::Ready;
        s.log_flood = doc.value("log_flood", 0);
        s.attempt_ms = doc.value("attempt_ms", 0);
        s.done_marker = doc.value("done_marker", "");
        s.closed_marker = doc.value("closed_marker", "");
        s.throw_on_open = doc.value("throw_on_open", false);
        s.nested_open_error = doc.value("nested_open_error", false);
        return s;
    }
};

struct Shared {
    std::mutex mutex;
    Script script;
    std::vector<std::string> calls;
    int checks_made = 0;
    SignalFlag* stop_after_attempt = nullptr;  // set once an attempt returns (a stop right after submit)
    std::vector<std::string> closed_profiles;
    std::function<void()> on_verify;  // runs at the start of every work-list check (outside the lock)
    std::function<void()> on_attempt;  // runs as every attempt begins, before its scripted time (outside the lock)
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

class FakePage : public PublishPage {
public:
    explicit FakePage(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void accept_dialogs() override { shared_->note("accept_dialogs"); }
    void navigate(const std::string& url, std::chrono::milliseconds) override { shared_->note("navigate " + url); }
    std::string title() override { return shared_->script.title; }
    PublishPageState wait_publish_page(std::chrono::milliseconds) override { return shared_->script.state; }
    WorkListCheck verify_recent_work(double, const std::string& previous, std::chrono::seconds timeout,
                                     const SignalFlag* stop) override {
        if (shared_->on_verify) shared_->on_verify();
        std::lock_guard lock(shared_->mutex);
        shared_->calls.push_back("verify " + std::to_string(timeout.count()) + (stop ? "" : " ignoring-stop"));
        int k = ++shared_->checks_made;
        if (!shared_->script.checks.empty()) {
            auto c = shared_->script.checks.front();
            shared_->script.checks.pop_front();
            if (c.marker == previous) c.recent = false;
            return c;
        }
        std::string marker = "2030-01-01 00:0" + std::to_string(k % 10) + "|作品" + std::to_string(k);
        return {true, marker, marker};
    }
    void quit() override {
        shared_->note("quit");
        if (!shared_->script.done_marker.empty()) std::ofstream(shared_->script.done_marker) << "done";
    }

private:
    std::shared_ptr<Shared> shared_;
};

class FakeBrowser : public PublishBrowser {
public:
    explicit FakeBrowser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::unique_ptr<PublishPage> open(const nlohmann::ordered_json& account, bool headless,
                                      const std::optional<ProxyEndpoint>& proxy,
                                      const std::function<void(const std::string&)>&) override {
        shared_->note("open " + account.value("name", "") + (proxy ? " via " + proxy->proxy_id : ""));
        if (shared_->script.throw_on_open) throw std::runtime_error(shared_->script.open_error);
        if (shared_->script.nested_open_error) {
            try {
                throw std::runtime_error("DevTools 握手失败");
            } catch (const std::exception&) {
                std::throw_with_nested(ProfileBrowserError(
                    "账号“甲”无法建立浏览器控制会话。请在账号中心点击“进入创作者中心”，确认账号可以正常打开后重试。"));
            }
        }
        return std::make_unique<FakePage>(shared_);
    }
    void close_profile(const std::string& profile_dir) override {
        std::lock_guard lock(shared_->mutex);
        shared_->closed_profiles.push_back(profile_dir);
        shared_->calls.push_back("close_profile " + profile_dir);
        // Appended, one line a close: the run's own close and a terminate's may both come, and the process can
        // end in the middle of the second one.
        if (!shared_->script.closed_marker.empty())
            std::ofstream(shared_->script.closed_marker, std::ios::app) << profile_dir + "\n" << std::flush;
    }

private:
    std::shared_ptr<Shared> shared_;
};

class FakeAutomation : public PageAutomation {
public:
    explicit FakeAutomation(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    AutomationOutcome run_video(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                const BeforeSubmitFn& before_submit) override {
        return attempt("video", host, row_id, row, stop, before_submit);
    }
    AutomationOutcome run_image(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                const BeforeSubmitFn& before_submit) override {
        return attempt("image", host, row_id, row, stop, before_submit);
    }

private:
    AutomationOutcome attempt(const std::string& kind, AutomationHost& host, int row_id,
                              const nlohmann::ordered_json& row, const SignalFlag& stop,
                              const BeforeSubmitFn& before_submit) {
        shared_->note(kind + " " + std::to_string(row_id) + " " + row.value("视频/图片路径(必填)", ""));
        for (int i = 0; i < shared_->script.log_flood; ++i)
            host.emit_txt("【flood】" + std::to_string(i) + " " + std::string(200, 'x'));
        if (shared_->on_attempt) shared_->on_attempt();
        if (shared_->script.attempt_ms > 0 && stop.wait_for(std::chrono::milliseconds(shared_->script.attempt_ms)))
            return {AutomationOutcome::Kind::Stopped, "", false};
        AutomationOutcome o{AutomationOutcome::Kind::Submitted, "", true};
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->script.outcomes.empty()) {
                o = shared_->script.outcomes.front();
                shared_->script.outcomes.pop_front();
            }
        }
        // A scripted click goes through the hook first, as the real automation's does.
        if (o.submit_clicked && before_submit && !before_submit()) return {AutomationOutcome::Kind::Stopped, "", false};
        if (shared_->stop_after_attempt) shared_->stop_after_attempt->set();
        return o;
    }
    std::shared_ptr<Shared> shared_;
};

// In a worker process started by a test: the scripted browser of QV_TEST_WIRING (set by the test when spawning).
inline void install_test_wiring() {
    const char* text = std::getenv("QV_TEST_WIRING");
    if (!text) return;
    auto script = Script::from_json(nlohmann::ordered_json::parse(text));
    set_worker_wiring([script](PublishScheduler& s) {
        auto shared = std::make_shared<Shared>();
        shared->script = script;
        s.browser = std::make_shared<FakeBrowser>(shared);
        s.automation = std::make_shared<FakeAutomation>(shared);
    });
}

}  // namespace qv::testing_fakes
