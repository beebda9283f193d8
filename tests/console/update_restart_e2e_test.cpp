// A whole update from the console: a copy of the built install folder, a delta package from the feed imitation
// that brings a changed console program, the operator's Yes, the hand-over to the real updater, and the console
// started again from the updated file. Runs on a real X server (Xvfb) so the restarted console's window can be seen.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include "console/account_frame_page.h"
#include "console/main_window.h"
#include "console/settings_page.h"
#include "core/base/app_paths.h"
#include "core/base/endpoints.h"
#include "core/proxy/proxy_validation.h"
#include "tests/support/recording_prompter.h"
#include "tests/console/xvfb_child.h"
#include "tests/imitations/update_feed/update_feed_server.h"
#include "tests/updater/delta_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string FEED_PATH = "/downloads/updates/quorvane/latest.json";
const std::string PACKAGE_PATH = "/packages/delta-1000013-to-1000014.zip";
// The version text is built into the program's code, so a byte edit of the copy cannot change it: the restarted
// console is recognised by its window and by running the replaced file itself (a process of the old, deleted
// file would show "(deleted)" after the path).
const char* TITLE = "\"Quorvane V1.0.";

fs::path build_dir() { return fs::path(QCoreApplication::applicationDirPath().toStdString()).parent_path(); }

// Child mode: the console on the install copy answers Yes to the update question; it ends when the hand-over
// closes its window.
int run_console(const char* install) {
    qv::set_app_dir(install);
    qv::set_endpoints(qv::load_endpoints_file(qv::assets_dir() / "endpoints.json"));
    int argc = 1;
    char name[] = "console";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    std::vector<qv::testing::Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers = {QMessageBox::Yes};
    qv::set_prompter(std::make_unique<qv::testing::RecordingPrompter>(&prompts, &answers));
    qv::ConsoleContext context(nullptr, {.account_service = false});
    qv::ProxyValidation proxies(context.store());
    qv::ConsolePages pages;
    pages[0] = std::make_unique<qv::AccountFramePage>();
    for (std::size_t i = 1; i < 4; ++i) pages[i] = std::make_unique<qv::TitlePage>(QString());
    pages[4] = std::make_unique<qv::SettingsPage>(context, qv::SettingsServices{&proxies, nullptr, {}});
    qv::MainWindow window(context, std::move(pages));
    window.show();
    QTimer::singleShot(0, [&] { emit context.requests.update_check_requested(true); });
    QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });
    const int code = app.exec();
    for (const auto& p : prompts) std::fprintf(stderr, "box %s: %s\n", qPrintable(p.title), qPrintable(p.text));
    return code;
}

// Pids of the processes running `program`.
std::vector<int> processes_of(const fs::path& program) {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Driver mode, inside xvfb-run: the console child, then the restarted console's window.
int drive(const char* self, const char* install_text) {
    const fs::path install = install_text;
    QProcess console;
    console.setProcessChannelMode(QProcess::ForwardedChannels);
    console.start(QString::fromUtf8(self), {"--console", QString::fromStdString(install.string())});
    if (!console.waitForFinished(90000) || console.exitCode() != 0) {
        std::fprintf(stderr, "the console did not end through the hand-over (exit %d)\n", console.exitCode());
        return 1;
    }
    int found = 1;
    QString windows;
    for (int i = 0; i < 600 && found != 0; ++i) {
        QProcess list;
        list.start("xwininfo", {"-root", "-tree"});
        list.waitForFinished(5000);
        windows = QString::fromUtf8(list.readAll());
        if (windows.contains(QString::fromUtf8(TITLE)) && !processes_of(install / "Quorvane").empty()) found = 0;
        else QThread::msleep(100);
    }
    if (found != 0) {
        std::fprintf(stderr, "consoles running: %zu\nwindows:\n%s\n", processes_of(install / "Quorvane").size(),
                     qPrintable(windows));
    }
    for (int pid : processes_of(install / "Quorvane")) ::kill(pid, SIGKILL);
    if (found != 0) std::fprintf(stderr, "the updated console did not start\n");
    return found;
}

std::string replaced_all(std::string bytes, const std::string& from, const std::string& to) {
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
    }
    return bytes;
}

}  // namespace

TEST(UpdateRestart, AnUpdateFromTheFeedRestartsTheConsoleInItsNewVersion) {
    const fs::path built = build_dir() / "console";
    ASSERT_TRUE(fs::is_regular_file(built / "Quorvane"));
    ASSERT_TRUE(fs::is_regular_file(built / "resources" / "updater"));
    qv::test::TempDir dir;
    const fs::path install = dir.path / "安装 目录";
    fs::create_directories(install / "assets");
    fs::create_directories(install / "resources");
    // The installed console without its debug sections, and the next build: the same program with its version.
    const std::string strip = "objcopy --strip-debug '" + (built / "Quorvane").string() + "' '" +
                              (install / "Quorvane").string() + "'";
    ASSERT_EQ(std::system(strip.c_str()), 0);
    const std::string old_bytes = qv::test::read_file(install / "Quorvane");
    const std::string new_bytes = replaced_all(old_bytes, "V1.0.13", "V1.0.14");
    ASSERT_NE(new_bytes, old_bytes);
    fs::copy_file(built / "resources" / "updater", install / "resources" / "updater");
    for (const char* image : {"app_icon.ico", "brand.png", "combo_down_arrow.xpm"}) {
        fs::copy_file(built / "assets" / image, install / "assets" / image);
    }

    qv::testing::UpdateFeedServer feed;
    qv::Endpoints seam;
    seam.update_feed = feed.origin();
    seam.ca_file = feed.ca_file().string();
    std::ofstream(install / "assets" / "endpoints.json") << seam.to_json().dump();
    std::ofstream(install / "assets" / "update_config.json") << R"({"auto_check": false})";

    nlohmann::ordered_json manifest = {
        {"format", "velmora-delta-v1"},
        {"baseVersionCode", 1000013},
        {"launchPath", "Quorvane"},
        {"files", {{{"path", "Quorvane"}, {"sha256", qv::test::sha256_hex(new_bytes)}}}}};
    const fs::path package = dir.path / "package.zip";
    qv::test::make_zip(package, {{"manifest.json", manifest.dump()}, {"files/Quorvane", new_bytes}});
    const std::string package_bytes = qv::test::read_file(package);
    nlohmann::ordered_json doc = {
        {"format", "velmora-update-feed-v1"},
        {"product", "quorvane"},
        {"latest", {{"versionCode", 1000014}, {"version", "V1.0.14"}, {"notes", "新版本"}}},
        {"deltas",
         {{"1000013",
           {{"targetVersionCode", 1000014},
            {"url", feed.origin() + PACKAGE_PATH},
            {"sha256", qv::test::sha256_hex(package_bytes)},
            {"size", package_bytes.size()}}}}}};
    feed.serve(FEED_PATH, doc.dump(), "application/json");
    feed.serve(PACKAGE_PATH, package_bytes);

    QString output;
    const int code = qv::testing::run_under_xvfb({"--drive", QString::fromStdString(install.string())}, &output, 240000);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_EQ(feed.requests(PACKAGE_PATH), 1);
    EXPECT_EQ(qv::test::sha256_hex(qv::test::read_file(install / "Quorvane")), qv::test::sha256_hex(new_bytes));
    EXPECT_FALSE(fs::exists(install / "assets" / "update_error.txt")) << qv::test::read_file(install / "assets" / "update_error.txt");
    EXPECT_FALSE(fs::exists(install / "assets" / "update_cache"));
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--console") == 0) return run_console(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--drive") == 0) {
        QCoreApplication app(argc, argv);
        return drive(argv[0], argv[2]);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
