/*
 * Counts each GET /profile, runs the test's hook, then answers with the chosen fault or with the
 * current status and a small page.
 */
#include "tests/imitations/creator_home_service.h"

namespace qv::testing {

CreatorHomeService::CreatorHomeService() {
    local_.server().Get("/profile", [this](const httplib::Request&, httplib::Response& res) {
        ++hits;
        std::function<void()> hook;
        {
            // The hook is copied and called after the lock is released, so it may itself call
            // on_request without deadlock.
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook();
        if (apply_fault(mode, stopping_, res)) return;
        res.status = status;
        res.set_content("<html><body>创作者服务平台</body></html>", "text/html");
    });
    local_.start();
}

CreatorHomeService::~CreatorHomeService() {
    stopping_ = true;
    local_.stop();
}

void CreatorHomeService::on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace qv::testing
