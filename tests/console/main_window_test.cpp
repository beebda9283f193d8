// The main window's frame, page switching, dashboard, run log, pre-run check and close, with recording pages
// and jobs in place of the subsystems that plug into it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "console/account_frame_page.h"
#include "console/app_constants.h"
#include "console/dashboard_source.h"
#include "console/pagination_bar.h"
#include "app/console_app.h"
#include "console/main_window.h"
#include "core/base/app_paths.h"
#include "core/base/endpoints.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"

namespace fs = std::filesystem;

namespace {

using Journal = std::vector<std::string>;

// A page double that appends "hook:name" entries to a journal shared with the jobs, so one vector
// comparison checks both which hooks ran and in what order across pages. Width changes and worker
// ticks go into fields instead, because the resizes and 250 ms ticks they follow would otherwise
// break exact journal comparisons.
class RecordingPage : public qv::ConsolePage {
public:
    // The journal is borrowed and must outlive the page. A null log makes a page without a log
    // view, so its view stays null even after it is built.
    RecordingPage(std::string name, Journal* journal, qv::RunLog* log) : name_(std::move(name)), j_(journal), log_(log) {}

    QWidget* build(qv::PageHost& host) override {
        j_->push_back("build:" + name_);
        auto [page, layout] = host.page_container();
        if (log_) {
            view = new QTextEdit(page);
            view->setReadOnly(true);
            // Attaching must also bring in lines logged earlier: the lazy-build test logs a line
            // first, builds this page later and expects the line in the view.
            log_->attach_view(view);
            layout->addWidget(view);
        }
        return page;
    }
    void window_ready() override { j_->push_back("ready:" + name_); }
    void refresh() override { j_->push_back("refresh:" + name_); }
    void refresh_unbuilt() override { j_->push_back("refresh_unbuilt:" + name_); }
    void idle_tick() override { j_->push_back("idle:" + name_); }
    void idle_tick_unbuilt() override { j_->push_back("idle_unbuilt:" + name_); }
    void layout_changed(bool is_wide) override { wide = is_wide; }
    void worker_tick() override { ++ticks; }
    // Records the stop together with the timer state at that moment. A timer still active adds a
    // suffix to the entry, so a test that expects plain "stop:tasks" also proves that both timers
    // were stopped first. It reads the window pointer, which must be set before any close.
    bool stop_background_work() override {
        const bool timers_stopped = !window->worker_timer->isActive() && !window->violation_idle_timer->isActive();
        j_->push_back("stop:" + name_ + (timers_stopped ? "" : " (timers still running)"));
        return ends;
    }

    QTextEdit* view = nullptr;
    // Empty until the page is first told its width class, which lets a test tell "never told" from
    // "told it is narrow".
    std::optional<bool> wide;
    int ticks = 0;
    // The answer given to a close. False plays a thread that did not end, which the window then
    // reports through background_left_running().
    bool ends = true;
    // Filled in by open() after the window exists, since the pages are made first and handed to
    // its constructor.
    qv::MainWindow* window = nullptr;

private:
    std::string name_;
    Journal* j_;
    qv::RunLog* log_;
};

// A job that never ends by itself: it is alive, has no exit code and yields no events, so it stays
// running until the window closes it. Its calls land in the same journal as the page hooks, which
// makes the order between pages and jobs comparable.
class RecordingJob : public qv::WorkerJob {
public:
    RecordingJob(std::string name, Journal* journal, std::function<void()> on_close = {})
        : name_(std::move(name)), j_(journal), on_close_(std::move(on_close)) {}
    void stop() override { j_->push_back("job.stop:" + name_); }
    void pause() override {}
    void resume() override {}
    void close_browser() override { j_->push_back("job.close_browser:" + name_); }
    void close(bool terminate) override {
        j_->push_back("job.close:" + name_ + (terminate ? " terminate" : ""));
        // Runs inside close(), after the entry is journaled, so a test can sample the window's
        // state at the very moment the job is closed.
        if (on_close_) on_close_();
    }
    std::vector<nlohmann::ordered_json> take_events() override { return {}; }
    bool alive() override { return true; }
    std::optional<int> exit_code() override { return std::nullopt; }

private:
    std::string name_;
    Journal* j_;
    std::function<void()> on_close_;
};

// Binary mode keeps the line endings as written, so the text can be compared byte for byte. A file
// that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are destroyed in reverse order of declaration, so the window goes before the journal,
// context owner and prompt lists that it and its pages point into. Keep the console first and the
// window after what it uses.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = console.path();
        store = &console.store();
        // The recorder holds pointers to the fixture's two containers: prompts shown during a test
        // are appended to one, and the other holds prepared answers. The prompter it replaces is
        // kept for TearDown.
        previous_prompter = qv::set_prompter(std::make_unique<qv::testing::RecordingPrompter>(&prompts, &answers));
    }
    void TearDown() override {
        // The window goes first, so a prompt raised while it is torn down still reaches the
        // recorder. The old prompter must then come back before the fixture dies, or the global
        // one would point at destroyed containers.
        window.reset();
        qv::set_prompter(std::move(previous_prompter));
    }

    // A fresh context each time, as a start makes one; `services` stand in for the account service.
    qv::MainWindow& open(qv::ConsoleServices services = {}) {
        // The window was built on a reference to the context, so it has to be gone before the
        // context is reset.
        window.reset();
        console.reset_context();
        context = &console.context();
        context->services = std::move(services);
        const char* names[] = {"accounts", "tasks", "records", "violations", "settings"};
        qv::ConsolePages pages;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // Indexes 1 and 4, tasks and settings, get the run log; these are the views task_log()
            // and settings_log() return.
            auto page = std::make_unique<RecordingPage>(names[i], &journal, i == 1 || i == 4 ? &context->run_log : nullptr);
            // The local array hands ownership to the window, while the fixture's array of the same
            // name keeps plain pointers for inspection. They dangle once the window is gone, until
            // the next open() refills them.
            this->pages[i] = page.get();
            pages[i] = std::move(page);
        }
        // Connected before the window is built, so no request is missed. With the context's own
        // object as receiver, the connection ends with that context and repeated opens do not add
        // up.
        QObject::connect(&context->requests, &qv::ConsoleRequests::update_check_requested, &context->requests,
                         [this](bool manual) { update_checks.push_back(manual); });
        window = std::make_unique<qv::MainWindow>(*context, std::move(pages));
        for (auto* page : this->pages) page->window = window.get();
        // Looking a page up builds it. The window counts the overview as index 0, so index i is
        // pages[i - 1] here: window->page(2) is pages[1], the tasks page.
        if (build_pages)
            for (int i = 1; i <= 5; ++i) window->page(i);
        // Drops the build and ready entries, so a test sees just the hooks it causes itself.
        journal.clear();
        return *window;
    }
    // Null until the tasks page has been built, so a test that turns build_pages off must show or
    // look up the page first.
    QTextEdit* task_log() { return pages[1]->view; }
    QTextEdit* settings_log() { return pages[4]->view; }

    qv::testing::TempConsole console;
    fs::path dir;
    qv::JsonStore* store = nullptr;
    qv::ConsoleContext* context = nullptr;
    // Holds one element per request, carrying its manual flag; a single false is one automatic
    // check.
    std::vector<bool> update_checks;
    Journal journal;
    std::vector<qv::testing::Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;
    std::unique_ptr<qv::Prompter> previous_prompter;
    std::array<RecordingPage*, 5> pages{};
    std::unique_ptr<qv::MainWindow> window;
    // Most tests look at every page; the start itself builds none but the overview.
    bool build_pages = true;

    // The dashboard never opens a workbook, so an empty file stands for one.
    fs::path workbook(const std::string& name) {
        const fs::path path = qv::task_workbook_dir() / name;
        // Tests call this before a window exists, and the folder is otherwise made by the window's
        // construction.
        fs::create_directories(path.parent_path());
        std::ofstream{path};
        return path;
    }

    void add_account(const std::string& name, const std::string& status) {
        qv::Account account;
        account.name = name;
        account.group = "未分组";
        account.profile_dir = (dir / "账号文件夹" / name).string();
        // Ports count up from the number of accounts already stored: the first gets 9555, the
        // second 9556. They stay distinct as long as no single account is removed between calls.
        account.port = 9555 + static_cast<int>(store->accounts().size());
        account.status = status;
        store->upsert_account(account);
    }
};

// Finds buttons by object name, in child order. The website button shares the name "nav" without
// being in nav_buttons, so this returns seven texts for six page buttons.
QStringList nav_texts(const qv::MainWindow& w) {
    QStringList texts;
    for (auto* b : w.findChildren<QPushButton*>("nav")) texts << b->text();
    return texts;
}

}  // namespace

TEST_F(MainWindowTest, FrameHasItsSidebarTopBarAndTimers) {
    auto& w = open();
    EXPECT_EQ(w.windowTitle(), "Quorvane V1.0.13");
    // The screen differs between machines, so the expected size goes through the same helper; the
    // helper's own limits are tested with fixed numbers in the WindowSize test.
    EXPECT_EQ(w.size(), qv::initial_window_size(QGuiApplication::primaryScreen()->availableGeometry().size()));
    EXPECT_EQ(w.minimumSize(), QSize(1280, 760));
    EXPECT_EQ(w.centralWidget()->objectName(), "root");
    auto* sidebar = w.findChild<QFrame*>("sidebar");
    ASSERT_NE(sidebar, nullptr);
    // Equal minimum and maximum widths are what make the sidebar fixed.
    EXPECT_EQ(sidebar->minimumWidth(), 290);
    EXPECT_EQ(sidebar->maximumWidth(), 290);
    EXPECT_EQ(nav_texts(w),
              QStringList({"运行总览", "账号中心", "发布任务", "发布记录", "违规监控", "系统设置", "前往官网"}));
    for (std::size_t i = 0; i < w.nav_buttons.size(); ++i) EXPECT_TRUE(w.nav_buttons[i]->isCheckable());
    EXPECT_FALSE(w.official_website_button->isCheckable());
    // The label is looked up by its text among all labels in the sidebar, so the test does not
    // depend on where it sits.
    bool version_shown = false;
    for (auto* label : sidebar->findChildren<QLabel*>()) version_shown |= label->text() == "服务就绪\nV1.0.13";
    EXPECT_TRUE(version_shown);
    auto* topbar = w.findChild<QFrame*>("topbar");
    ASSERT_NE(topbar, nullptr);
    EXPECT_EQ(w.page_title->objectName(), "title");
    EXPECT_EQ(w.page_title->text(), "运行总览");
    EXPECT_EQ(w.preflight_button->text(), "运行前检测");
    auto* primary = topbar->findChild<QPushButton*>("primary");
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->text(), "＋ 新建发布任务");
    // The overview plus five pages. The lazy-build test expects the same count before any page is
    // built, so the indexes hold from the start.
    EXPECT_EQ(w.stack->count(), 6);
    EXPECT_EQ(w.stack->currentIndex(), 0);
    EXPECT_TRUE(w.nav_buttons[0]->isChecked());
    // Intervals are in milliseconds: four worker ticks a second here, and an idle tick every 30
    // seconds below.
    EXPECT_EQ(w.worker_timer->interval(), 250);
    EXPECT_TRUE(w.worker_timer->isActive());
    EXPECT_EQ(w.violation_idle_timer->interval(), 30000);
    EXPECT_TRUE(w.violation_idle_timer->isActive());
    // What construction leaves behind: the workbook folder, the records database, the update defaults.
    EXPECT_TRUE(fs::is_directory(qv::task_workbook_dir()));
    EXPECT_TRUE(fs::exists(qv::publish_records_db()));
    EXPECT_TRUE(fs::exists(qv::update_config_file()));
}

TEST_F(MainWindowTest, NavButtonsSwitchPagesAndRefreshWhatThePageShows) {
    auto& w = open();
    struct Case {
        int index;
        const char* title;
        Journal refreshed;
    };
    // The window opens on index 0, so the list starts at 1 and returns to 0 last, which makes each
    // click a real change. The tasks page refreshes the accounts before itself, and the comparison
    // is order-sensitive. Settings and the overview refresh none of the recording pages.
    const Case cases[] = {
        {1, "账号中心", {"refresh:accounts"}},
        {2, "发布任务", {"refresh:accounts", "refresh:tasks"}},
        {3, "发布记录", {"refresh:records"}},
        {4, "违规监控", {"refresh:violations"}},
        {5, "系统设置", {}},
        {0, "运行总览", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        journal.clear();
        w.nav_buttons[static_cast<std::size_t>(c.index)]->click();
        EXPECT_EQ(w.stack->currentIndex(), c.index);
        EXPECT_EQ(w.page_title->text(), c.title);
        // Counting the checked buttons proves the old one was released; testing the new one alone
        // would miss two lit at once.
        int checked = 0;
        for (auto* b : w.nav_buttons) checked += b->isChecked() ? 1 : 0;
        EXPECT_EQ(checked, 1);
        EXPECT_TRUE(w.nav_buttons[static_cast<std::size_t>(c.index)]->isChecked());
        EXPECT_EQ(journal, c.refreshed);
    }
}

TEST_F(MainWindowTest, WidthBelow1500IsCompactForEveryPage) {
    auto& w = open();
    w.show();
    // 1499 and 1500 are the two sides of the limit, and going back to 1499 checks that a wide
    // window can become compact again.
    for (auto [width, wide] : {std::pair{1499, false}, std::pair{1500, true}, std::pair{1499, false}}) {
        w.resize(width, 980);
        // Two passes, so that work posted while the resize is handled in the first also runs
        // before the checks.
        QApplication::processEvents();
        QApplication::processEvents();
        ASSERT_TRUE(pages[0]->wide.has_value());
        EXPECT_EQ(*pages[0]->wide, wide) << width;
        EXPECT_EQ(*pages[3]->wide, wide) << width;
    }
}

TEST_F(MainWindowTest, PagesAreBuiltWhenFirstShownAndUnbuiltPagesGetOnlyTheirUnbuiltHooks) {
    // Has to be set before open(), which otherwise builds all five pages.
    build_pages = false;
    auto& w = open();
    for (auto* p : pages) EXPECT_FALSE(p->built());
    EXPECT_EQ(w.stack->count(), 6);
    w.append_log("页面建成之前的一行");
    w.show();
    QApplication::processEvents();  // the width class is worked out
    journal.clear();
    // The timeout signal is private to QTimer, so it is invoked by name. This also spares the test
    // from waiting 30 seconds for the idle timer.
    QMetaObject::invokeMethod(w.worker_timer, "timeout");
    QMetaObject::invokeMethod(w.violation_idle_timer, "timeout");
    // The idle hook goes through the pages in sidebar order, built or not, whereas worker ticks
    // and width changes wait until a page is built.
    EXPECT_EQ(journal, (Journal{"idle_unbuilt:accounts", "idle_unbuilt:tasks", "idle_unbuilt:records",
                                "idle_unbuilt:violations", "idle_unbuilt:settings"}));
    for (auto* p : pages) EXPECT_EQ(p->ticks, 0);
    for (auto* p : pages) EXPECT_FALSE(p->wide.has_value());

    // The task page is built on its first show and then gets the hooks it missed; the unshown account page
    // still gets its refresh, as the state the start commands read.
    journal.clear();
    w.switch_page(2);
    EXPECT_EQ(journal, (Journal{"build:tasks", "ready:tasks", "refresh_unbuilt:accounts", "refresh:tasks"}));
    EXPECT_TRUE(pages[1]->built());
    // The view's parent is the container that build() returned, so this proves the built page
    // itself is showing, not whatever held its place before.
    EXPECT_EQ(w.stack->currentWidget(), task_log()->parentWidget());
    ASSERT_TRUE(pages[1]->wide.has_value());
    EXPECT_TRUE(task_log()->toPlainText().endsWith("页面建成之前的一行"));
    journal.clear();
    w.switch_page(0);
    w.switch_page(2);
    // Leaving and returning adds no second "build:tasks": a page is built once, and later shows
    // just refresh.
    EXPECT_EQ(journal, (Journal{"refresh_unbuilt:accounts", "refresh:tasks"}));
    journal.clear();
    QMetaObject::invokeMethod(w.worker_timer, "timeout");
    QMetaObject::invokeMethod(w.violation_idle_timer, "timeout");
    // With one page built, a single timeout gives it one tick and the unbuilt accounts page none.
    // The idle entries below are mixed in the same way, "idle" for tasks and "idle_unbuilt" for
    // the rest.
    EXPECT_EQ(pages[1]->ticks, 1);
    EXPECT_EQ(pages[0]->ticks, 0);
    EXPECT_EQ(journal, (Journal{"idle_unbuilt:accounts", "idle:tasks", "idle_unbuilt:records",
                                "idle_unbuilt:violations", "idle_unbuilt:settings"}));

    // A lookup builds the page without showing it; a page may ask for its own build.
    journal.clear();
    w.page(5);
    // pages[3] is window index 4, the violations page. Building entries 4 and 5 behind the shown
    // page must change neither the current index nor the visible widget, which the next checks
    // confirm.
    pages[3]->ensure_built();
    EXPECT_EQ(journal, (Journal{"build:settings", "ready:settings", "build:violations", "ready:violations"}));
    EXPECT_EQ(w.stack->currentIndex(), 2);
    EXPECT_EQ(w.stack->currentWidget(), task_log()->parentWidget());
    EXPECT_TRUE(settings_log()->toPlainText().endsWith("页面建成之前的一行"));
    w.append_log("之后的一行");
    EXPECT_TRUE(task_log()->toPlainText().endsWith("之后的一行"));
    EXPECT_TRUE(settings_log()->toPlainText().endsWith("之后的一行"));
}

// Width and height are limited separately against a full size of 1740 × 980. With 1740 × 900
// available, the height alone shrinks; with 1024 × 700, both sides are raised to the 1280 × 760
// minimum even though that is larger than the screen.
TEST(WindowSize, TheFullSizeIsClampedToTheScreensAvailableAreaButNotBelowTheMinimum) {
    const std::pair<QSize, QSize> cases[] = {
        {{1920, 1040}, {1740, 980}},
        {{1600, 960}, {1600, 960}},  // a 1600 × 1000 screen with a 40 px panel
        {{1740, 900}, {1740, 900}},
        {{1024, 700}, {1280, 760}},
    };
    for (const auto& [available, size] : cases) EXPECT_EQ(qv::initial_window_size(available), size) << available.width();
}

TEST(UpdateAutoCheck, AbsentMeansOnAndEmptyValuesMeanOff) {
    using json = nlohmann::ordered_json;
    // A missing key and a key holding null differ: the first means on, the second off. Other
    // values count by whether they are empty or zero, so 1 and "yes" are on while 0, "" and [] are
    // off.
    const std::pair<json, bool> cases[] = {
        {json::object(), true},           {{{"auto_check", true}}, true},  {{{"auto_check", 1}}, true},
        {{{"auto_check", "yes"}}, true},  {{{"auto_check", false}}, false}, {{{"auto_check", 0}}, false},
        {{{"auto_check", nullptr}}, false}, {{{"auto_check", ""}}, false},  {{{"auto_check", json::array()}}, false},
    };
    for (const auto& [config, enabled] : cases) EXPECT_EQ(qv::update_auto_check_enabled(config), enabled) << config;
}

TEST_F(MainWindowTest, AutomaticUpdateCheckRunsOnceAfterThreeAndAHalfSeconds) {
    for (bool auto_check : {true, false}) {
        SCOPED_TRACE(auto_check);
        // Written before open() so that the window built next starts with this setting. The
        // temporary stream is closed at the end of the statement, so the file is complete by then.
        std::ofstream(qv::update_config_file()) << nlohmann::ordered_json{{"auto_check", auto_check}}.dump();
        update_checks.clear();
        open();
        QElapsedTimer clock;
        // The clock starts after the window is built, so a delay of 3.5 seconds begun in
        // construction ends slightly before 3500 here. Looking at 3000 and 4200 leaves 500 ms for
        // that head start and 700 ms for a slow event loop.
        clock.start();
        while (clock.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(update_checks.empty());
        while (clock.elapsed() < 4200) QApplication::processEvents(QEventLoop::AllEvents, 50);
        // Exactly one request, marked as not manual, when the setting is on; none when it is off.
        EXPECT_EQ(update_checks, auto_check ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

// QDesktopServices calls its handler as a slot looked up by name, so this has to be a QObject with
// moc data, which is why the .moc file is included further down.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The slot's name must match the "open" string given to setUrlHandler.
    void open(const QUrl& url) { opened << url; }
};

TEST_F(MainWindowTest, WebsiteButtonOpensOnlyASafeAddress) {
    UrlRecorder recorder;
    // Both schemes are caught here, so a click records the address instead of starting a browser.
    // The recorder is a local object, so the handlers are removed again at the end of the test.
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    qv::Endpoints endpoints = qv::endpoints();
    endpoints.headquarters_website = "https://www.example.test/";
    qv::set_endpoints(endpoints);
    struct Case {
        const char* cached_url;
        const char* opened;
    };
    // A plain https address from the cache is opened unchanged, path included. One with a user
    // name and password, one with another scheme and an empty one all fall back to the
    // headquarters address, which is configured with a trailing slash and opened without it.
    const Case cases[] = {
        {"https://oem.example.test/home", "https://oem.example.test/home"},
        {"https://user:pw@oem.example.test/", "https://www.example.test"},
        {"ftp://oem.example.test/", "https://www.example.test"},
        {"", "https://www.example.test"},
    };
    // Written as an older version may have left it: the setter itself refuses unsafe addresses.
    auto cache_website = [&](const char* url) {
        store->with_data([&](nlohmann::ordered_json& data) {
            data["settings"]["oem_website_cache"] = {{"oemName", "代理商"}, {"oemUrl", url}};
        });
    };
    auto& w = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cached_url);
        cache_website(c.cached_url);
        recorder.opened.clear();
        w.official_website_button->click();
        // Asserted rather than expected, because the next line indexes the first element.
        ASSERT_EQ(recorder.opened.size(), 1);
        EXPECT_EQ(recorder.opened[0].toString(), c.opened);
    }
    EXPECT_TRUE(prompts.empty());

    endpoints.headquarters_website = "";
    qv::set_endpoints(endpoints);
    cache_website("");
    recorder.opened.clear();
    // With the cache and the headquarters address both empty there is nothing to fall back on: the
    // call returns false, opens nothing and shows one prompt. It is called directly here because a
    // click would hide the return value.
    EXPECT_FALSE(w.open_official_website());
    EXPECT_TRUE(recorder.opened.empty());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "无法打开官网");
    EXPECT_EQ(prompts[0].text, "官网地址无效或使用了不安全协议。");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
}

TEST_F(MainWindowTest, AccountTableHidesThreeColumnsBelow1500) {
    context = &console.context();
    // Uses the real pages instead of open(), so the fixture's recording pages stay null in this
    // test.
    window = std::make_unique<qv::MainWindow>(*context, qv::make_console_pages(*context));
    // The lookup builds the page, so its table exists before the window is shown. Casting to a
    // reference throws if the page has another type, which fails the test at once.
    auto& accounts = dynamic_cast<qv::AccountFramePage&>(window->page(1));
    QTableWidget* table = accounts.account_table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->columnCount(), 10);
    EXPECT_EQ(accounts.account_pagination->size_combo->currentText(), "15 条/页");
    window->show();
    struct Case {
        int width;
        bool hidden;
        int col4_width;
        QHeaderView::ResizeMode col1_mode;
    };
    // Below 1500, columns 2, 3 and 8 are hidden, column 4 narrows from 110 to 100 and column 1
    // stretches over the room left; column 9 keeps 275 throughout. The last case is the window's
    // minimum width, reached from the wide layout.
    for (const Case c : {Case{1499, true, 100, QHeaderView::Stretch}, Case{1500, false, 110, QHeaderView::Interactive},
                         Case{1280, true, 100, QHeaderView::Stretch}}) {
        SCOPED_TRACE(c.width);
        window->resize(c.width, 980);
        QApplication::processEvents();
        QApplication::processEvents();
        for (int column : {2, 3, 8}) EXPECT_EQ(table->isColumnHidden(column), c.hidden) << column;
        EXPECT_EQ(table->columnWidth(4), c.col4_width);
        EXPECT_EQ(table->columnWidth(9), 275);
        EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(1), c.col1_mode);
    }
}

TEST(Dashboard, FiguresAndRowsComeFromBatchesWithoutOpeningWorkbooks) {
    qv::DashboardInput input;
    input.accounts = {{"甲", "登录正常"}, {"乙", "登录失效"}, {"丙", "登录正常"}};
    input.workbooks = {
        {"/t/任务A.xlsx", {"甲", "乙"}, 0},       // a limit of 0 counts 1
        {"/t/任务B.v2.xlsx", {"甲", "已删除"}, std::nullopt},  // no limit: 5
        {"/t/任务C.xlsx", {"甲"}, 5},
    };
    // Stands in for the stored counters, keyed by workbook and account: 甲 has 1 in 任务A and 2 in
    // each of the others.
    input.today_count = [](const QString& workbook, const QString& account) {
        if (account == "已删除") return 4;  // a deleted account still counts while its batch lists it
        if (account == "甲") return workbook.contains("任务A") ? 1 : 2;
        return 0;
    };
    input.headless = false;
    const auto f = qv::compute_dashboard(input);
    // Summed over the accounts each batch lists: 任务A gives 1 + 0, 任务B 2 + 4 and 任务C 2, so 9 in
    // all. The deleted account adds its 4 here but gets no row below.
    EXPECT_EQ(f.published_today, 1 + 2 + 4 + 2);
    EXPECT_EQ(f.logged_in_accounts, 2);
    EXPECT_EQ(f.workbooks, 3);
    EXPECT_EQ(f.success_rate, "—");
    ASSERT_EQ(f.rows.size(), 3u);
    // At most two task names are shown before the ellipsis here, and just the last extension is
    // dropped, so "任务B.v2" keeps its dot.
    EXPECT_EQ(f.rows[0].current_task, "任务A、任务B.v2…");
    // 甲 is in all three batches: 1 + 2 + 2 published against limits of 1 + 5 + 5.
    EXPECT_EQ(f.rows[0].progress, "5 / 11");
    EXPECT_EQ(f.rows[1].current_task, "任务A");
    EXPECT_EQ(f.rows[1].progress, "0 / 1");
    // A logged-in account that no batch lists still has a row, with 0 / 0 as its progress.
    EXPECT_EQ(f.rows[2].current_task, "暂无任务");
    EXPECT_EQ(f.rows[2].progress, "0 / 0");
    EXPECT_EQ(f.rows[1].status, "登录失效");
    EXPECT_EQ(f.rows[2].browser_mode, "可视");

    // With no accounts, batches or counter supplied, the result is still well formed: zero
    // workbooks and no rows.
    const auto empty = qv::compute_dashboard({});
    EXPECT_EQ(empty.workbooks, 0);
    EXPECT_TRUE(empty.rows.empty());
}

TEST_F(MainWindowTest, DashboardReadsBatchesAndCountersFromTheStore) {
    add_account("甲", "登录正常");
    add_account("乙", "等待登录");
    const fs::path a = workbook("任务A.xlsx");
    const fs::path b = workbook("任务B.xlsx");
    // The names contain padding, a blank and a duplicate on purpose; they come back as 甲 and 已删除,
    // trimmed and in first-seen order.
    store->register_task_batch("批次", {"任务A.xlsx"}, "", 1, {{"daily_count", 3}}, {" 甲 ", "", "甲", "已删除"});
    store->register_task_batch("批次2", {"任务B.xlsx"}, "", 1, {{"daily_count", 0}}, {"甲", "乙"});
    store->add_task_daily_published("任务A.xlsx", 2, "甲");
    store->add_task_daily_published("任务A.xlsx", 4, "已删除");
    EXPECT_EQ(qv::cached_task_account_names(*store, a), QStringList({"甲", "已删除"}));

    auto& w = open();
    // 2 for 甲 and 4 for the deleted account. The total covers both, although the table below has
    // rows for the two stored accounts alone.
    EXPECT_EQ(w.dashboard_labels[0]->text(), "6");
    EXPECT_EQ(w.dashboard_labels[1]->text(), "1");
    EXPECT_EQ(w.dashboard_labels[2]->text(), "2");
    EXPECT_EQ(w.dashboard_labels[3]->text(), "—");
    ASSERT_EQ(w.dashboard_table->rowCount(), 2);
    auto row = [&](int r) {
        QStringList cells;
        for (int c = 0; c < 5; ++c) cells << w.dashboard_table->item(r, c)->text();
        return cells;
    };
    // 甲 has published 2 in 任务A and none in 任务B, against limits of 3 and of 1, since a daily count
    // of 0 counts as 1.
    EXPECT_EQ(row(0), QStringList({"甲", "任务A、任务B", "2 / 4", "登录正常", "无窗口"}));
    EXPECT_EQ(row(1), QStringList({"乙", "任务B", "0 / 1", "等待登录", "无窗口"}));

    context->settings.set_headless(false);  // the settings page's box unticked
    w.refresh_dashboard();
    EXPECT_EQ(w.dashboard_table->item(0, 4)->text(), "可视");
}

TEST_F(MainWindowTest, DashboardWhoseCounterCannotBeSavedKeepsTheWindowAndSaysWhy) {
    add_account("甲", "登录正常");
    workbook("任务A.xlsx");
    store->register_task_batch("批次", {"任务A.xlsx"}, "", 1, {}, {"甲"});
    // Placed after the account and batch are stored, because those saves need this path free. From
    // here on a save fails, and the first one tried is during the window's construction.
    fs::create_directories(dir / "assets" / "config.tmp");  // the state file's temporary sibling is blocked
    auto& w = open();
    EXPECT_EQ(w.dashboard_table->rowCount(), 0);
    // The reason was logged during construction, before the task page and its view were built.
    EXPECT_FALSE(task_log()->toPlainText().isEmpty());
    // The counter stays in memory after the failed save, so the next refresh shows the figures.
    w.nav_buttons[0]->click();
    EXPECT_EQ(w.dashboard_table->rowCount(), 1);
    // No line break means the log still holds a single line: the refresh after the click succeeded
    // and added no second message.
    EXPECT_EQ(task_log()->toPlainText().count('\n'), 0);
}

TEST_F(MainWindowTest, LogLinesReachBothViewsAndTheFile) {
    auto& w = open();
    w.append_log("【甲】开始发布");
    // A message of two lines gets one timestamp, on its first line; the pattern below expects the
    // second line bare.
    w.append_log("第一行\n第二行");
    emit w.ui_signals->message("来自线程");
    // Lets a line delivered through the event queue land before the next two signals, whose place
    // in the file is fixed by the pattern.
    QApplication::processEvents();
    // The result list is logged as compact JSON on one line, behind a fixed phrase.
    emit w.ui_signals->finished(QVariantList{QVariantMap{{"account", "甲"}, {"success", 1}}});
    emit w.ui_signals->failed("【乙】发布失败");

    const std::string file = read_file(qv::runtime_log_file());
    // The times vary, so the digits are matched by shape. The whole file must match, so an extra,
    // missing or reordered line fails.
    const std::regex format(R"(^\[\d{2}:\d{2}:\d{2}\] 【甲】开始发布\n\[\d{2}:\d{2}:\d{2}\] 第一行\n第二行\n)"
                            R"(\[\d{2}:\d{2}:\d{2}\] 来自线程\n)"
                            R"(\[\d{2}:\d{2}:\d{2}\] 全部账号任务结束：\[\{"account":"甲","success":1\}\]\n)"
                            R"(\[\d{2}:\d{2}:\d{2}\] 【乙】发布失败\n$)");
    EXPECT_TRUE(std::regex_match(file, format)) << file;
    for (QTextEdit* view : {task_log(), settings_log()}) {
        // The view has no line break after its last line while the file does, so one is added
        // before the two are compared.
        EXPECT_EQ(view->toPlainText().toStdString() + "\n", file);
    }
}

TEST_F(MainWindowTest, LogFileThatCannotBeWrittenStillShowsTheLine) {
    fs::create_directories(qv::runtime_log_file());  // a folder where the file should be
    auto& w = open();
    w.append_log("照常显示");
    EXPECT_TRUE(task_log()->toPlainText().endsWith("照常显示"));
    EXPECT_TRUE(settings_log()->toPlainText().endsWith("照常显示"));
}

TEST_F(MainWindowTest, PreflightReportsWhatItFound) {
    // Each case gives the complete report text. A missing browser, a running job or an unreadable
    // record goes under the problems heading, and in those cases the per-account login check and
    // its "actually logged in" count are left out.
    struct Case {
        const char* name;
        bool chrome_found;
        std::vector<std::pair<std::string, std::string>> accounts;
        bool job_running;
        QString expected;
        // A row that has a name is reported by it; one that is not an object has no name and is
        // reported by its position, here the third.
        std::vector<nlohmann::ordered_json> refused_rows = {};  // stored after the accounts
    };
    const std::vector<Case> cases = {
        {"no chrome, no accounts", false, {}, false,
         "Chrome：异常\n账号：0 个\n任务表格：2 个\n\n需要处理：\n没有找到谷歌浏览器，请先安装 Google Chrome。\n尚未添加账号。"},
        {"a job is running", true, {{"甲", "登录正常"}}, true,
         "Chrome：正常\n账号：1 个\n任务表格：2 个\n\n需要处理：\n当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。"},
        {"two accounts, one logged in", true, {{"甲", "登录正常"}, {"乙", "等待登录"}}, false,
         "Chrome：正常\n账号：2 个（实际登录正常 1 个）\n任务表格：2 个\n\n逐账号登录检测：\n✓ 甲：登录正常\n"
         "✗ 乙：登录失效，需要重新扫码登录"},
        {"stored rows the account record refuses", true, {{"甲", "登录正常"}}, false,
         "Chrome：正常\n账号：3 个\n任务表格：2 个\n\n需要处理：\n账号“乙”的记录无法读取：账号记录无效：缺少必填字段“group”。\n"
         "第 3 个账号的记录无法读取：账号记录无效：不是 JSON 对象。",
         {{{"name", "乙"}, {"profile_dir", "/p/乙"}, {"port", 9700}}, "不是账号"}},
    };
    // These two empty files are why each expected report counts two workbooks.
    workbook("a.xlsx");
    workbook("b.xlsx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::ConsoleServices services;
        services.chrome_path = [found = c.chrome_found]() -> std::string {
            // A missing browser is signalled by throwing, and the message appears word for word in
            // the report.
            if (!found) throw std::runtime_error("没有找到谷歌浏览器，请先安装 Google Chrome。");
            return "/usr/bin/chromium";
        };
        // The store lives through all the cases, so the accounts of the previous one are removed
        // first.
        store->with_data([](auto& data) { data["accounts"] = nlohmann::ordered_json::array(); });
        for (const auto& [name, status] : c.accounts) add_account(name, status);
        services.validate_login = [](const qv::Account& a) {
            const QString name = QString::fromStdString(a.name);
            if (name == "甲") return qv::LoginCheckLine{name, true, "登录正常"};
            return qv::LoginCheckLine{name, false, "登录失效，需要重新扫码登录"};
        };
        auto& w = open(services);
        // Added once the window is up, so its construction reads valid accounts alone and the
        // check itself meets the bad rows.
        store->with_data([&](auto& data) {
            for (const auto& row : c.refused_rows) data["accounts"].push_back(row);
        });
        // An empty entry under the key is enough, since the check asks whether something is
        // running and does not touch the job.
        if (c.job_running) w.execution_queue.board().add_running(qv::account_task_key("/t/a.xlsx", "甲"), {});
        prompts.clear();
        w.preflight();
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].kind, "information");
        EXPECT_EQ(prompts[0].title, "运行前检测");
        EXPECT_EQ(prompts[0].text, c.expected);
        // Takes the empty entry out again before the next open() or TearDown destroys the window.
        // In the other cases there is nothing under this key.
        w.execution_queue.board().take_running(qv::account_task_key("/t/a.xlsx", "甲"));
    }
}

TEST_F(MainWindowTest, PreflightLocksTheWindowAndLeavesBusyAccountsAlone) {
    qv::ConsoleServices services;
    services.chrome_path = [] { return std::string("/usr/bin/chromium"); };
    for (const char* name : {"甲", "乙", "丙"}) add_account(name, "等待登录");
    std::vector<QString> checked;
    bool inputs_locked = true;
    // Declared ahead of the callback that uses it and assigned by open() below. That works because
    // the callback first runs during preflight().
    qv::MainWindow* w = nullptr;
    services.validate_login = [&](const qv::Account& account) {
        const QString name = QString::fromStdString(account.name);
        checked.push_back(name);
        // Once false it stays false, so a single check with the controls enabled fails the test.
        // The settings button stands for the navigation as a whole.
        inputs_locked &= !w->preflight_button->isEnabled() && !w->nav_buttons[5]->isEnabled();
        if (name == "甲") {
            // While the first account is checked a job is queued for the second and the operator closes.
            w->execution_queue.board().enqueue(qv::account_task_key("/t/a.xlsx", "乙"), {});
            w->close();
            w->preflight();  // a second check cannot nest
        }
        return qv::LoginCheckLine{name, true, "登录正常"};
    };
    w = &open(services);
    w->show();
    w->preflight();

    // 乙 is missing although it was idle when the check began: queued work is looked at just before
    // each account, not once at the start. The report still lists it, with the reason it was
    // skipped.
    EXPECT_EQ(checked, std::vector<QString>({"甲", "丙"}));
    EXPECT_TRUE(inputs_locked);
    EXPECT_TRUE(w->preflight_button->isEnabled());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(prompts[0].text.contains("账号：3 个（实际登录正常 2 个）"));
    EXPECT_TRUE(prompts[0].text.contains("✗ 乙：【乙】有排队或运行中的发布任务，本次未检测登录。"));
    // The account page is refreshed once for the whole check, not once for each account checked.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "refresh:accounts"), 1);
    // The close asked for during the check happens after the report.
    EXPECT_TRUE(w->isVisible());
    QApplication::processEvents();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->task_queue().empty());
}

TEST_F(MainWindowTest, CloseStopsTimersThenThreadsThenJobsAndLogsLast) {
    auto& w = open();
    auto& board = w.execution_queue.board();
    // Two queued entries and one running job give the counts 2 and 1 in the closing line.
    board.enqueue(qv::account_task_key("/t/a.xlsx", "甲"), {});
    board.enqueue(qv::account_task_key("/t/a.xlsx", "乙"), {});
    QString log_when_job_closed;
    const auto key = qv::account_task_key("/t/b.xlsx", "丙");
    board.add_running(key, {std::make_shared<RecordingJob>("丙", &journal, [&] {
                                // Copies the log while the job is being closed; the copy must not
                                // yet hold the closing line, which proves that line is written
                                // last.
                                log_when_job_closed = task_log()->toPlainText();
                            }),
                            {},
                            false});
    w.close();

    // Pages stop in reverse of their sidebar order, and the job is stopped and then closed with
    // terminate set. The plain "stop:" entries also show that both timers were already off.
    const Journal expected = {"stop:settings", "stop:violations", "stop:records", "stop:tasks", "stop:accounts",
                              "job.stop:丙", "job.close:丙 terminate"};
    EXPECT_EQ(journal, expected);
    EXPECT_TRUE(w.task_queue().empty());
    EXPECT_TRUE(w.task_context().empty());
    EXPECT_TRUE(w.running_tasks().empty());
    EXPECT_FALSE(log_when_job_closed.contains("软件关闭"));
    EXPECT_TRUE(task_log()->toPlainText().endsWith("软件关闭：已取消排队 2 个，停止运行 1 个账号任务。"));
    EXPECT_TRUE(read_file(qv::runtime_log_file()).find("软件关闭：已取消排队 2 个，停止运行 1 个账号任务。") !=
                std::string::npos);
    EXPECT_FALSE(w.background_left_running());
    EXPECT_TRUE(prompts.empty());  // the close asks nothing
}

TEST_F(MainWindowTest, CloseWithNothingToStopWritesNoLineAndReportsAThreadThatDidNotEnd) {
    auto& w = open();
    pages[3]->ends = false;  // a scan thread that ignored its stop request
    w.close();
    EXPECT_TRUE(task_log()->toPlainText().isEmpty());
    // The log file is created with the first line, so a run that logs nothing leaves none behind.
    EXPECT_FALSE(fs::exists(qv::runtime_log_file()));
    // A page that could not stop its work does not keep the window from closing; the failure is
    // kept here for the caller to read.
    EXPECT_TRUE(w.background_left_running());
}

TEST_F(MainWindowTest, CloseStopsTheBackgroundTasksPagesStarted) {
    auto& w = open();
    bool asked_to_stop = false;
    // The task ends only when asked to, so a close that waited without asking would hang the test.
    context->background_tasks.start("update check", [&](qv::TaskControl& control) -> QVariant {
        while (!control.stop_requested()) QThread::msleep(5);
        asked_to_stop = true;
        return {};
    });
    w.close();
    // A plain bool written on the task's thread; reading it here relies on close() having waited
    // for the task to end.
    EXPECT_TRUE(asked_to_stop);
    EXPECT_FALSE(w.background_left_running());
}

#include "main_window_test.moc"

// Widgets need a QApplication, so the program has its own main, which creates one before any test
// runs. It takes Qt's own options out of the arguments before GoogleTest reads the rest.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
