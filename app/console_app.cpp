#include "app/console_app.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "core/base/app_paths.h"

#include "console/account_frame_page.h"
#include "console/app_constants.h"
#include "console/console_context.h"
#include "console/font_warmup.h"
#include "console/prompter.h"
#include "console/settings_page.h"
#include "console/startup.h"
#include "console/style_sheet.h"

namespace qv {

namespace {

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// A start that stops before the window: the text goes to stderr and, when a desktop is there, into a box.
int report_failed_start(int argc, char** argv, const QString& text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (QApplication::instance()) {
        prompter().critical(nullptr, QString::fromStdString(app_window_title()), text);
    } else if (display_available()) {
        QApplication app(argc, argv);
        prompter().critical(nullptr, QString::fromStdString(app_window_title()), text);
    }
    return 1;
}

}  // namespace

ConsolePages make_console_pages(ConsoleContext& context) {
    ConsolePages pages;
    pages[0] = std::make_unique<AccountFramePage>();
    pages[1] = std::make_unique<TitlePage>(QStringLiteral("发布任务"));
    pages[2] = std::make_unique<TitlePage>(QStringLiteral("发布记录"));
    pages[3] = std::make_unique<TitlePage>(QStringLiteral("违规监控"));
    pages[4] = std::make_unique<SettingsPage>(context);
    return pages;
}

int run_console(int argc, char** argv, std::function<void()> first_shown) {
    FontWarmup fonts;
    try {
        repair_bridge_executable();
        prepare_runtime_assets();
    } catch (const std::exception& e) {
        return report_failed_start(argc, argv, QString::fromUtf8(e.what()));
    }

    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QString::fromStdString(app_icon_file().string())));
    app.setStyleSheet(STYLE());

    fonts.join();
    // A state file or update configuration that cannot be read stops the start with its message.
    std::unique_ptr<ConsoleContext> context;
    std::unique_ptr<MainWindow> window;
    try {
        context = std::make_unique<ConsoleContext>();
        window = std::make_unique<MainWindow>(*context, make_console_pages(*context));
    } catch (const std::exception& e) {
        return report_failed_start(argc, argv, QString::fromUtf8(e.what()));
    }
    app.installEventFilter(&context->user_activity);
    window->show();
    if (first_shown) QTimer::singleShot(0, window.get(), std::move(first_shown));
    const int code = app.exec();
    if (window->background_left_running()) {
        // A background thread ignored its stop request and the jobs are closed: end here rather than destroy
        // a running thread with the window.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace qv
