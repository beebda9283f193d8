// The shared context the start builds once: services over the install folder, the run controls read from the
// state file, the operator's last input, and the requests between pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "console/console_context.h"
#include "tests/support/temp_console.h"

namespace {

// The tests build the shared objects on a temporary install folder, or without a store, and check
// what callers can observe: filled service callbacks, created files, clamped settings, change
// signals and the activity stamp. Each case gets its own folder and store, so settings written for
// one cannot reach the next. The state file has to be filled before `ConsoleSettings` is
// constructed, because the values are expected right after construction.
TEST(ConsoleContext, BuildsEveryServiceOverTheInstallFolder) {
    qv::testing::TempConsole console;
    auto& context = console.context({.account_service = true});
    EXPECT_NE(context.account_service, nullptr);
    EXPECT_TRUE(context.services.chrome_path);
    EXPECT_TRUE(context.services.validate_login);
    EXPECT_TRUE(std::filesystem::is_directory(console.path() / "账号文件夹"));
    EXPECT_TRUE(std::filesystem::exists(console.path() / "assets" / "publish_records.db"));
    EXPECT_EQ(&context.store(), &console.store());
}

TEST(ConsoleSettings, StartFromTheStateFileAndClampTheWorkerCount) {
    struct Case {
        nlohmann::ordered_json settings;
        bool headless;
        int workers;
    };
    // Loosely typed values are accepted: the text "12" becomes 12, the text "yes" counts as true
    // and the number 0 as false. An empty object gives true and 5, and 40 is cut to 24.
    const Case cases[] = {
        {nlohmann::ordered_json::object(), true, 5},
        {{{"headless", false}, {"max_workers", 3}}, false, 3},
        {{{"headless", "yes"}, {"max_workers", "12"}}, true, 12},
        {{{"headless", 0}, {"max_workers", 40}}, false, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        qv::testing::TempConsole console;
        console.store().with_data([&](nlohmann::ordered_json& data) { data["settings"] = c.settings; });
        qv::ConsoleSettings settings(console.store());
        EXPECT_EQ(settings.headless(), c.headless);
        EXPECT_EQ(settings.max_workers(), c.workers);
    }
    qv::ConsoleSettings settings;
    int changed = 0;
    QObject::connect(&settings, &qv::ConsoleSettings::changed, [&] { ++changed; });
    settings.set_max_workers(0);
    EXPECT_EQ(settings.max_workers(), 1);
    settings.set_max_workers(1);  // no change, no signal
    settings.set_headless(false);
    // Going down to 1 worker signals once, setting 1 again does not, and turning headless off
    // signals the second time.
    EXPECT_EQ(changed, 2);
}

TEST(UserActivity, InputAnywhereInTheProgramCountsOtherEventsDoNot) {
    qv::UserActivity activity;
    qApp->installEventFilter(&activity);
    QWidget widget;
    // A stamp of 100 is far in the past, so any update by an event is easy to see.
    activity.mark_active_at(100);
    QEvent shown(QEvent::Show);
    QApplication::sendEvent(&widget, &shown);
    EXPECT_EQ(activity.last_activity_at(), 100);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(&widget, &key);
    // The key press must have replaced the 100 with a reading of the real clock.
    EXPECT_GT(activity.last_activity_at(), 1e9);
    qApp->removeEventFilter(&activity);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
