#pragma once
// A main window with the real settings page over a temporary console (install folder, real store, context without
// the account service), every box answered by a recording prompter, and HOME pointed at a folder of its own (the
// AI keys are protected with its key).
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "console/account_frame_page.h"
#include "console/main_window.h"
#include "console/settings_page.h"
#include "console/lookup_name.h"
#include "core/base/app_paths.h"
#include "core/base/endpoints.h"
#include "core/proxy/proxy_validation.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_home.h"
#include "tests/support/temp_console.h"

namespace qv::testing {

// Spins the event loop until `done` holds or `ms` have passed.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

template <class T>
T* by_spec_name(QObject* root, const char* name) {
    for (T* child : root->findChildren<T*>()) {
        if (child->property(SPEC_NAME_PROPERTY).toString() == QLatin1String(name)) return child;
    }
    return nullptr;
}

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = console.path();
        // No automatic update check against a real host.
        std::ofstream(install / "assets" / "update_config.json") << R"({"auto_check": false})";
        saved_endpoints = endpoints();
        previous_prompter = set_prompter(std::make_unique<RecordingPrompter>(&prompts, &answers));
        store = &console.store();
        proxies = std::make_unique<ProxyValidation>(*store);
    }
    void TearDown() override {
        close_window();
        set_prompter(std::move(previous_prompter));
        set_endpoints(saved_endpoints);
    }

    // A new window over a new context (the run controls and the update client read their files again).
    // `build`: the page is built at once, as the tests read its widgets without showing it.
    SettingsPage& open(SettingsServices services = {}, bool build = true) {
        close_window();
        console.reset_context();
        if (!services.proxies) services.proxies = proxies.get();
        ConsolePages pages;
        pages[0] = std::make_unique<AccountFramePage>();
        for (std::size_t i = 1; i < 4; ++i) pages[i] = std::make_unique<TitlePage>(QString());
        auto settings = std::make_unique<SettingsPage>(console.context(), std::move(services));
        page = settings.get();
        pages[4] = std::move(settings);
        window = std::make_unique<MainWindow>(console.context(), std::move(pages));
        if (build) window->page(5);
        prompts.clear();
        return *page;
    }
    void close_window() {
        if (!window) return;
        window->close();  // stops the page's threads cooperatively
        window.reset();
        page = nullptr;
    }

    template <class T>
    T* member(const char* name) {
        T* found = by_spec_name<T>(window.get(), name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    const Prompt* last_prompt() const { return prompts.empty() ? nullptr : &prompts.back(); }
    std::string config_text() const {
        std::ifstream in(install / "assets" / "config.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempHome home;  // the per-user secret key of this test
    TempConsole console;
    std::filesystem::path install;
    Endpoints saved_endpoints;
    std::vector<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;
    std::unique_ptr<Prompter> previous_prompter;
    JsonStore* store = nullptr;
    std::unique_ptr<ProxyValidation> proxies;
    std::unique_ptr<MainWindow> window;
    SettingsPage* page = nullptr;
};

}  // namespace qv::testing
