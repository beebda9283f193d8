#pragma once
// The run's browser and page automation on our DevTools client: the account's own Chromium launched on its
// profile and port (with the proxy handed over), the creator-page checks, and the publish-page automation.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/devtools/page.h"
#include "core/base/records.h"
#include "publishing/publish_session.h"

namespace qv {

class DevToolsPublishPage : public PublishPage {
public:
    explicit DevToolsPublishPage(Page page) : page_(std::move(page)) {}
    void accept_dialogs() override;
    void navigate(const std::string& url, std::chrono::milliseconds timeout) override;
    std::string title() override;
    PublishPageState wait_publish_page(std::chrono::milliseconds timeout) override;
    WorkListCheck verify_recent_work(double submitted_after, const std::string& previous_marker,
                                     std::chrono::seconds timeout, const SignalFlag* stop) override;
    void quit() override;
    const Page& page() const { return page_; }

private:
    Page page_;
};

class ProfilePublishBrowser : public PublishBrowser {
public:
    // `chrome`: the browser program, found by chrome_path() when empty.
    explicit ProfilePublishBrowser(std::filesystem::path chrome = {}) : chrome_(std::move(chrome)) {}
    std::unique_ptr<PublishPage> open(const nlohmann::ordered_json& account, bool headless,
                                      const std::optional<ProxyEndpoint>& proxy,
                                      const std::function<void(const std::string&)>& log) override;
    void close_profile(const std::string& profile_dir) override;

private:
    std::filesystem::path chrome_;
};

class DevToolsPageAutomation : public PageAutomation {
public:
    AutomationOutcome run_video(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                const BeforeSubmitFn& before_submit) override;
    AutomationOutcome run_image(AutomationHost& host, const nlohmann::ordered_json& task, int row_id,
                                const nlohmann::ordered_json& row, PublishPage& page, const SignalFlag& stop,
                                const BeforeSubmitFn& before_submit) override;
};

}  // namespace qv
