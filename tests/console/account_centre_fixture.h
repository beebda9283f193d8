#pragma once
// The account centre on a real state store in a temporary install folder, with a recording prompter and service
// calls that a test scripts and records (no browser is started).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "console/account_centre_page.h"
#include "console/console_context.h"
#include "console/main_window.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_home.h"

namespace qv::testing {

// A gate a fake service call waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool wait_entered(int ms) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entered_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool entered_ = false;
};

// Runs the event loop until `done` holds or the time is up; answers whether it held.
template <class F>
bool pump_until(F done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Runs `act` on the modal dialog that the next exec() shows.
template <class Dialog, class F>
void on_next_dialog(F act) {
    QTimer::singleShot(0, [act] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no modal dialog of the expected kind";
            if (auto* any = qobject_cast<QDialog*>(QApplication::activeModalWidget())) any->reject();
            return;
        }
        act(dialog);
    });
}

class AccountCentreTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = home.path() / "install";
        std::filesystem::create_directories(install / "assets");
        set_app_dir(install);
        store = std::make_unique<JsonStore>(install / "assets" / "config.json");
        context = std::make_unique<ConsoleContext>(store.get(), ConsoleContext::Options{.account_service = false});
        previous_prompter = set_prompter(std::make_unique<RecordingPrompter>(&prompts, &answers));
        services.close_profile_chrome = [this](const std::string& dir) {
            std::lock_guard lock(journal_mutex);
            journal.push_back("close:" + dir);
        };
        services.busy_account_names = [this] { return busy; };
    }
    void TearDown() override {
        window.reset();
        context->background_tasks.stop_all(30000);
        set_prompter(std::move(previous_prompter));
    }

    // `show`: the account page is shown (and so built); else it stays unbuilt, as at a start.
    AccountCentrePage& open_window(bool show = true) {
        ConsolePages pages;
        for (std::size_t i = 1; i < pages.size(); ++i) pages[i] = std::make_unique<TitlePage>(QString());
        auto page = std::make_unique<AccountCentrePage>(*store, services, context->background_tasks);
        centre = page.get();
        pages[0] = std::move(page);
        window = std::make_unique<MainWindow>(*context, std::move(pages));
        if (show) window->switch_page(1);
        return *centre;
    }

    Account account(const std::string& name, const std::string& group, const std::string& status = "登录正常",
                    const std::string& detail = "") {
        Account a;
        a.name = name;
        a.group = group;
        a.profile_dir = (install / "账号文件夹" / name).string();
        a.port = 9600 + static_cast<int>(store->accounts().size());
        a.status = status;
        a.status_detail = detail;
        a.kuaishou_id = "id_" + name;
        a.followers = "1.2万";
        store->upsert_account(a);
        return a;
    }
    std::vector<std::string> journal_copy() {
        std::lock_guard lock(journal_mutex);
        return journal;
    }
    std::vector<Prompt> prompts_of(const QString& kind) {
        std::vector<Prompt> out;
        for (auto& p : prompts)
            if (p.kind == kind) out.push_back(p);
        return out;
    }

    TempHome home;
    std::filesystem::path install;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<ConsoleContext> context;
    AccountCentreServices services;
    std::set<std::string> busy;
    std::mutex journal_mutex;
    std::vector<std::string> journal;
    std::vector<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;
    std::unique_ptr<Prompter> previous_prompter;
    std::unique_ptr<MainWindow> window;
    AccountCentrePage* centre = nullptr;
};

}  // namespace qv::testing
