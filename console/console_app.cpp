#include "console/console_app.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "core/accounts/account_service.h"
#include "core/base/app_paths.h"
#include "core/browser/chrome_lookup.h"
#include "core/store/json_store.h"

#include "console/account_centre_page.h"
#include "console/account_centre_services.h"
#include "console/app_constants.h"
#include "console/font_warmup.h"
#include "console/main_window.h"
#include "console/prompter.h"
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

// The services the frame calls, as far as their owners have built them.
ConsoleServices console_services(AccountService& accounts) {
    ConsoleServices services;
    services.chrome_path = [] { return chrome_path(); };
    services.validate_login = [&accounts](const Account& account) {
        auto [ok, detail] = accounts.validate_login(account);
        return LoginCheckLine{QString::fromStdString(account.name), ok, QString::fromStdString(detail)};
    };
    return services;
}

}  // namespace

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
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<MainWindow> window;
    try {
        store = std::make_unique<JsonStore>(config_file());
        // Creates "账号文件夹" and gives saved accounts whose DevTools port is unusable a fresh one.
        accounts = std::make_unique<AccountService>(app_dir(), *store);
        ConsolePages pages = title_pages();
        pages[0] = std::make_unique<AccountCentrePage>(*store, account_centre_services(*accounts));
        window = std::make_unique<MainWindow>(store.get(), console_services(*accounts), std::move(pages));
    } catch (const std::exception& e) {
        return report_failed_start(argc, argv, QString::fromUtf8(e.what()));
    }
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
