// The update check, download and hand-over from the settings page, against the HTTPS imitation of the feed host,
// with a stand-in updater that records how it was started.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include "console/update_flow.h"
#include "tests/console/settings_fixture.h"
#include "tests/imitations/update_feed/update_feed_server.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string FEED_PATH = "/downloads/updates/quorvane/latest.json";
const std::string PACKAGE_PATH = "/packages/delta-1000013-to-1000014.zip";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UpdateFlowTest : public SettingsWindowTest {
protected:
    // The base set-up comes first, because `install` and the current endpoints are used here. Only
    // the feed origin and the CA file are changed in the copy, so the other endpoints stay as they
    // were.
    void SetUp() override {
        SettingsWindowTest::SetUp();
        Endpoints seam = endpoints();
        seam.update_feed = feed.origin();
        seam.ca_file = feed.ca_file().string();
        set_endpoints(seam);
        package = std::string(200000, 'z') + "package";
        // The stand-in updater ships with the install; the hand-over runs its copy in "assets".
        record = install / "handover.txt";
        // The script writes to a ".tmp" name and renames it, so a test that waits for `record` to
        // exist cannot read half a file. The quoted "$@" keeps an argument with spaces on one
        // line.
        write_script(install / "resources" / "updater",
                     "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo \"cwd=$(pwd)\"; echo \"ppid=$PPID\"; } > '" +
                         record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the file is made executable and could be started.
    static void write_script(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(0755));
    }
    // The digest function takes a path, so the bytes go through a scratch file, which is removed
    // again to leave nothing behind in the install folder.
    static std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
        std::ofstream(scratch, std::ios::binary) << bytes;
        const std::string digest = sha256_file(scratch);
        fs::remove(scratch);
        return digest;
    }
    // Publishes a feed whose latest version 1000014 has a delta for the running version.
    void publish(std::uint64_t size, const std::string& notes = "修复若干问题") {
        // `size` is only what the feed announces and may differ from the package's length, while
        // the digest is always taken from `package`. The delta is keyed by the version it starts
        // from, 1000013. The double braces around that key make "deltas" an object with one
        // member.
        Json doc = {{"format", "velmora-update-feed-v1"},
                    {"product", "quorvane"},
                    {"latest", {{"versionCode", 1000014}, {"version", "V1.0.14"}, {"notes", notes}}},
                    {"deltas",
                     {{"1000013",
                       {{"targetVersionCode", 1000014},
                        {"url", feed.origin() + PACKAGE_PATH},
                        {"sha256", sha256_of(package, install / "scratch")},
                        {"size", size}}}}}};
        feed.serve(FEED_PATH, doc.dump(), "application/json");
        feed.serve(PACKAGE_PATH, package);
    }
    void publish_current() {
        Json doc = {{"format", "velmora-update-feed-v1"},
                    {"product", "quorvane"},
                    {"latest", {{"versionCode", 1000013}, {"version", "V1.0.13"}}},
                    {"deltas", Json::object()}};
        feed.serve(FEED_PATH, doc.dump(), "application/json");
    }
    UpdateFlow& flow() { return *page->update; }
    // The check as the button (manual) or the start's timer (automatic) asks for it.
    void request_check(bool manual) { emit window->context.requests.update_check_requested(manual); }
    QString status() { return member<QLabel>("update_status_label")->text(); }
    QPushButton* button() { return member<QPushButton>("check_update_button"); }
    // Both conditions are needed: the button is disabled as soon as a check is requested, so its
    // return shows that the flow is finished with it. Tests that expect a second box also wait for
    // its prompt, so an idle moment between check and download cannot end the wait early.
    bool threads_done() {
        return page->tasks->running().isEmpty() && button()->isEnabled();
    }
    // The file name equals the last segment of PACKAGE_PATH; the two must be changed together.
    fs::path cached_package() const { return install / "assets" / "update_cache" / "delta-1000013-to-1000014.zip"; }
    std::vector<std::string> recorded_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Captures the pointer and not the value, so a test can flip its flag while the window is
    // open. The flag must outlive every call of the test function.
    SettingsServices with_busy(bool* flag) {
        SettingsServices services;
        services.busy = [flag] { return *flag; };
        return services;
    }

    UpdateFeedServer feed;
    std::string package;
    fs::path record;
};

TEST_F(UpdateFlowTest, NoReleaseManualAndAutomatic) {
    publish_current();
    open();
    request_check(true);
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_EQ(status(), "正在检查腾讯云上的差分版本清单…");
    // Two more requests while the first is running: the manual one gets the "please wait" box, the
    // automatic one is dropped silently. With the first check's result that makes two prompts, the
    // waiting box first.
    request_check(true);
    request_check(false);
    ASSERT_TRUE(wait_until([&] { return threads_done(); }));
    EXPECT_EQ(status(), "当前版本：V1.0.13 · 已是最新版本");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].title, "检查更新");
    EXPECT_EQ(prompts[0].text, "正在检查，请稍候。");
    EXPECT_EQ(prompts[1].title, "检查更新");
    EXPECT_EQ(prompts[1].text, "当前 V1.0.13 已是最新版本。");

    prompts.clear();
    request_check(false);
    ASSERT_TRUE(wait_until([&] { return threads_done(); }));
    EXPECT_EQ(status(), "当前版本：V1.0.13 · 已是最新版本");
    EXPECT_TRUE(prompts.empty());
}

TEST_F(UpdateFlowTest, AnAutomaticCheckBeforeTheSettingsPageWasShownBuildsItAndRuns) {
    publish_current();
    // The second argument leaves the page unbuilt. The request then has to build it before emit
    // returns, as built() is checked without a wait.
    open({}, false);
    ASSERT_FALSE(page->built());
    request_check(false);
    ASSERT_TRUE(page->built());
    ASSERT_TRUE(wait_until([&] { return threads_done(); }));
    EXPECT_EQ(status(), "当前版本：V1.0.13 · 已是最新版本");
    EXPECT_TRUE(prompts.empty());
}

TEST_F(UpdateFlowTest, FailedChecksBoxWhenManualAndLogWhenAutomatic) {
    // The transfer itself succeeds, so the failure comes from reading the document. The automatic
    // check runs first to show that it leaves one log line and no box.
    feed.serve(FEED_PATH, "not json at all", "application/json");
    open();
    request_check(false);
    ASSERT_TRUE(wait_until([&] { return threads_done(); }));
    EXPECT_EQ(status(), "当前版本：V1.0.13 · 本次检查未完成");
    EXPECT_TRUE(prompts.empty());
    const QString log = member<QTextEdit>("log")->toPlainText();
    EXPECT_TRUE(log.contains("自动更新检查未完成：")) << log.toStdString();
    EXPECT_EQ(log.count("自动更新检查未完成："), 1);

    request_check(true);
    ASSERT_TRUE(wait_until([&] { return threads_done(); }));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, "warning");
    EXPECT_EQ(prompts[0].title, "检查更新失败");
    EXPECT_FALSE(prompts[0].text.isEmpty());
}

TEST_F(UpdateFlowTest, TheQuestionNamesVersionSizeAndNotesAndNoDeclinesIt) {
    // Size 0 means the feed gives none, so a fixed text replaces the number; 1572864 / 1048576
    // gives "1.5 MB". Empty notes are replaced by a default sentence.
    const struct {
        std::uint64_t size;
        const char* notes;
        QString size_text;
        QString notes_text;
    } cases[] = {
        {0, "修复若干问题", "以服务器实际差分包为准", "修复若干问题"},
        {1572864, "", "1.5 MB", "本次为关键内容差分更新。"},
    };
    for (const auto& c : cases) {
        publish(c.size, c.notes);
        open();
        answers = {QMessageBox::No};
        request_check(false);  // an automatic check asks the same question
        ASSERT_TRUE(wait_until([&] { return threads_done(); }));
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].kind, "question");
        EXPECT_EQ(prompts[0].title, "发现新版本");
        EXPECT_EQ(prompts[0].text, "新版本：V1.0.14\n差分大小：" + c.size_text + "\n\n更新内容：\n" + c.notes_text +
                                       "\n\n只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和违规记录不会被覆盖。"
                                       "\n\n现在下载并安装吗？");
        EXPECT_EQ(status(), "发现新版本：V1.0.14 · 已匹配当前版本差分包");
        // The answer No ends the flow before the package is requested even once.
        EXPECT_EQ(feed.requests(PACKAGE_PATH), 0);
    }
}

TEST_F(UpdateFlowTest, AQueuedJobRefusesTheInstallBeforeAnyDownload) {
    publish(package.size());
    // The flag is already set when the operator says Yes, so the refusal must come between the
    // answer and the first request for the package.
    bool busy = true;
    open(with_busy(&busy));
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
    EXPECT_EQ(prompts[1].kind, "warning");
    EXPECT_EQ(prompts[1].title, "请先停止任务");
    EXPECT_EQ(prompts[1].text, "安装更新前请先停止正在运行和排队中的发布、巡检任务。");
    EXPECT_EQ(feed.requests(PACKAGE_PATH), 0);
    EXPECT_FALSE(fs::exists(cached_package()));

    // The window's own job map counts as well when no busy test is given.
    open();
    // The job key joins the task file and the account with the separator \x1f. Queueing alone,
    // without a running job, is enough to refuse.
    window->execution_queue.board().enqueue("任务.xlsx\x1f账号", TaskContext{});
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
    EXPECT_EQ(prompts[1].title, "请先停止任务");
    EXPECT_EQ(feed.requests(PACKAGE_PATH), 0);
}

TEST_F(UpdateFlowTest, JobsStartedDuringTheDownloadKeepThePackageAndTheUpdaterUnstarted) {
    publish(package.size());
    bool busy = false;
    open(with_busy(&busy));
    answers = {QMessageBox::Yes};
    request_check(true);
    // The operator starts a job while the package is on its way.
    ASSERT_TRUE(wait_until([&] { return flow().update_download_task != nullptr; }));
    // A download task exists only after the first busy test has passed, so flipping the flag now
    // can only be caught by a second test after the download.
    busy = true;
    ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
    EXPECT_EQ(prompts[1].title, "请先停止任务");
    EXPECT_EQ(prompts[1].text, "安装更新前请先停止正在运行和排队中的发布、巡检任务。");
    EXPECT_TRUE(fs::exists(cached_package()));
    EXPECT_EQ(read_text(cached_package()), package);
    // The refusal comes before the updater is copied into "assets", so neither the copy nor its
    // record exists, while the verified package stays cached.
    EXPECT_FALSE(fs::exists(install / "assets" / "updater"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(status(), "发现新版本：V1.0.14 · 已匹配当前版本差分包");

    // Once the jobs are gone a new check reuses the verified package.
    busy = false;
    prompts.clear();
    answers = {QMessageBox::Yes};
    const int downloads = feed.requests(PACKAGE_PATH);
    request_check(true);
    // Waits for the record and not for idle threads, as success here means a started updater. The
    // unchanged request count then proves that the cached file was used.
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    EXPECT_EQ(feed.requests(PACKAGE_PATH), downloads);
}

TEST_F(UpdateFlowTest, ProgressTexts) {
    // Percentages are cut, not rounded: 199 of 200 is 99.5 and shows 99%. More than the total is
    // capped, so 300 of 200 shows 100%. Without a total the received bytes are shown in MB with
    // one decimal.
    const struct {
        qint64 received, total;
        QString text;
    } cases[] = {
        {0, 200, "正在下载差分更新：0%"},
        {199, 200, "正在下载差分更新：99%"},
        {300, 200, "正在下载差分更新：100%"},
        {3 * 1048576, 0, "正在下载差分更新：3.0 MB"},
        {1572864, 0, "正在下载差分更新：1.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_progress_text(c.received, c.total), c.text);

    // Over the wire the status line ends on the verified package.
    publish(package.size());
    open();
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    EXPECT_EQ(status(), "差分包校验通过，正在启动独立更新程序…");
}

TEST_F(UpdateFlowTest, FailedAndTruncatedDownloadsShowTheirMessage) {
    // Each change must follow publish(), which serves the intact package on the same path. The
    // digest case appends 8 bytes after the feed's SHA256 was taken, so the sums differ.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"digest", [&] { feed.serve(PACKAGE_PATH, package + "tampered"); }},
        {"truncated", [&] { feed.truncate(PACKAGE_PATH); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(0);
        c.arrange();
        open();
        prompts.clear();
        answers = {QMessageBox::Yes};
        request_check(true);
        ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
        EXPECT_EQ(prompts[1].kind, "critical");
        EXPECT_EQ(prompts[1].title, "更新下载失败");
        // Comparing as std::string compares the text and not the pointers. Only the digest message
        // is fixed; for the truncated transfer any non-empty text will do.
        if (std::string(c.name) == "digest") {
            EXPECT_EQ(prompts[1].text, "差分包 SHA256 校验失败，已拒绝安装。");
        }
        EXPECT_FALSE(prompts[1].text.isEmpty());
        EXPECT_EQ(status(), "当前版本：V1.0.13 · 更新下载失败");
        EXPECT_FALSE(fs::exists(cached_package()));
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(UpdateFlowTest, TheHandOverStartsTheShippedUpdaterWithItsArgumentsAndClosesTheWindow) {
    publish(package.size());
    // A changed updater in "assets" is replaced by the shipped copy before it could run.
    write_script(install / "assets" / "updater", "#!/bin/sh\ntouch '" + (install / "tampered").string() + "'\n");
    open();
    // Shown first, so that the invisible window at the end proves it was closed by the hand-over.
    window->show();
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    EXPECT_EQ(read_text(install / "assets" / "updater"), read_text(install / "resources" / "updater"));
    EXPECT_FALSE(fs::exists(install / "tampered"));
    // One entry per recorded line: the arguments in order, then the working folder and the parent.
    // A "ppid" equal to this process shows that the updater was started as its direct child.
    const std::vector<std::string> expected = {"--package",
                                               cached_package().string(),
                                               "--install-dir",
                                               install.string(),
                                               "--parent-pid",
                                               std::to_string(::getpid()),
                                               "--current-code",
                                               "1000013",
                                               "cwd=" + install.string(),
                                               "ppid=" + std::to_string(::getpid())};
    EXPECT_EQ(recorded_lines(), expected);
    EXPECT_EQ(prompts.size(), 1u);  // only the question
    EXPECT_FALSE(window->isVisible());
}

TEST_F(UpdateFlowTest, AMissingUpdaterKeepsTheConsoleOpen) {
    publish(package.size());
    // Removes the copy that SetUp wrote, leaving nothing to refresh "assets" from. The package is
    // still downloaded and verified, so the status stays at the hand-over text.
    fs::remove(install / "resources" / "updater");
    open();
    window->show();
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
    EXPECT_EQ(prompts[1].kind, "critical");
    EXPECT_EQ(prompts[1].title, "无法安装更新");
    EXPECT_EQ(prompts[1].text, "缺少独立更新程序“assets/updater”，无法安全替换主程序。");
    EXPECT_EQ(status(), "差分包校验通过，正在启动独立更新程序…");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(fs::exists(cached_package()));
}

TEST_F(UpdateFlowTest, AnUpdaterThatCannotBeMadeEqualToTheShippedCopyIsNotStarted) {
    publish(package.size());
    // Something in the updater's place that the refresh cannot replace (tests run as root, so no permissions).
    fs::create_directories(install / "assets" / "updater" / "inside");
    open();
    answers = {QMessageBox::Yes};
    request_check(true);
    ASSERT_TRUE(wait_until([&] { return threads_done() && prompts.size() == 2; }));
    EXPECT_EQ(prompts[1].title, "无法安装更新");
    EXPECT_EQ(prompts[1].text, "独立更新程序“assets/updater”与安装包中的副本不一致且无法恢复，已拒绝启动。");
    EXPECT_FALSE(fs::exists(record));
    // A failed replacement must not leave its temporary file behind either.
    EXPECT_FALSE(fs::exists(install / "assets" / "updater.new"));
}

}  // namespace
}  // namespace qv::testing

// Widgets need one QApplication, which must exist before the first test and outlive the last.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
