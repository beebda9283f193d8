#include "app/console_app.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QTimer>

#include "core/base/app_paths.h"

#include "console/account_centre_page.h"
#include "console/account_centre_services.h"
#include "console/account_frame_page.h"
#include "console/app_constants.h"
#include "console/brand_image_label.h"
#include "console/console_context.h"
#include "console/font_warmup.h"
#include "console/prompter.h"
#include "console/settings_page.h"
#include "console/startup.h"
#include "console/style_sheet.h"
#include "tasks/publish_records_page.h"
#include "tasks/task_list_page.h"
#include "tasks/task_pool_dialog.h"
#include "tasks/task_wizard_opener.h"
#include "violations/violation_monitor_page.h"

namespace qv {

namespace {

// Start-time measurements run the shipped program with this set: it says "shown" on stdout and ends as soon as the
// first window has been shown and the event loop has turned.
constexpr const char* EXIT_WHEN_SHOWN_VARIABLE = "QUORVANE_EXIT_WHEN_SHOWN";

void say_shown_and_exit() {
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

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
    // Without the account service (tests of the frame alone) the account page is its frame only.
    std::unique_ptr<AccountFramePage> accounts;
    if (context.account_service) {
        AccountCentreServices services = account_centre_services(*context.account_service);
        // Browsers of accounts with a queued or running publishing job stay open.
        services.busy_account_names = [&context] { return context.task_queue->board().busy_account_names(); };
        accounts = std::make_unique<AccountCentrePage>(context.store(), std::move(services), context.background_tasks);
    } else {
        accounts = std::make_unique<AccountFramePage>();
    }
    SettingsServices settings_services;
    settings_services.runs = context.task_run_control.get();
    settings_services.busy = [&context] { return context.task_queue->board().busy(); };
    auto settings = std::make_unique<SettingsPage>(context, settings_services);
    // The start commands read the account centre's ticks and the settings page's run controls.
    context.task_starter->selected_accounts = [&context, page = accounts.get()] {
        std::vector<Account> ticked;
        for (const auto& a : context.store().accounts())
            if (page->account_selected_profiles.count(QString::fromStdString(a.profile_dir))) ticked.push_back(a);
        return ticked;
    };
    context.task_starter->run_options = [&context, page = settings.get()] {
        return RunOptions{context.settings.max_workers(), context.settings.headless(),
                          page->dry_run_check && page->dry_run_check->isChecked()};
    };
    pages[0] = std::move(accounts);
    TaskPageDialogs dialogs;
    dialogs.new_task = [&context] { return open_task_wizard_for_create(context, QApplication::activeWindow()); };
    dialogs.edit_task = [&context](const QString& task_path) {
        return open_task_wizard_for_edit(context, QApplication::activeWindow(), task_path.toStdString());
    };
    dialogs.task_pool = [&context](const QString& task_path) {
        try {
            TaskPoolDialog dialog(task_path, *context.task_service, context.store(), *context.publish_record_store,
                                  QApplication::activeWindow());
            dialog.exec();
        } catch (const std::exception& e) {
            // The workbook changed between the list's read and this one: the same box as the list's own read.
            prompter().warning(QApplication::activeWindow(), QStringLiteral("任务池读取失败"),
                               QString::fromUtf8(e.what()));
        }
    };
    pages[1] = std::make_unique<TaskListPage>(context, std::move(dialogs));
    PublishRecordsServices records;
    records.retries = context.task_queue.get();
    pages[2] = std::make_unique<PublishRecordsPage>(context, records);
    pages[3] = std::make_unique<ViolationMonitorPage>(context);
    pages[4] = std::move(settings);
    return pages;
}

int run_console(int argc, char** argv) {
    FontWarmup fonts;
    try {
        repair_bridge_executable();
        prepare_runtime_assets();
    } catch (const std::exception& e) {
        return report_failed_start(argc, argv, QString::fromUtf8(e.what()));
    }

    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QString::fromStdString(app_icon_file().string())));
    BrandImageLabel::read_ahead(brand_image_file());
    fonts.application_ready();
    // The warm-up fills the toolkit's font list on its thread: it is over before the application object goes.
    const std::unique_ptr<FontWarmup, void (*)(FontWarmup*)> fonts_joined_first(&fonts,
                                                                                 [](FontWarmup* f) { f->join(); });
    // The sheet names an installed font, which the font configuration tells; until the sheet is needed the
    // services are made while the warm-up loads that configuration.
    bool styled = false;
    const auto apply_style = [&] {
        if (styled) return;
        styled = true;
        fonts.wait_for_configuration();
        app.setStyleSheet(STYLE());
    };

    // A state file or update configuration that cannot be read stops the start with its message.
    std::unique_ptr<ConsoleContext> context;
    std::unique_ptr<MainWindow> window;
    try {
        context = std::make_unique<ConsoleContext>();
        ConsolePages pages = make_console_pages(*context);
        apply_style();
        window = std::make_unique<MainWindow>(*context, std::move(pages));
    } catch (const std::exception& e) {
        apply_style();
        return report_failed_start(argc, argv, QString::fromUtf8(e.what()));
    }
    app.installEventFilter(&context->user_activity);
    context->task_starter->show_account_page = [w = window.get()] { w->switch_page(1); };
    window->show();
    const char* exit_when_shown = std::getenv(EXIT_WHEN_SHOWN_VARIABLE);
    if (exit_when_shown && *exit_when_shown) QTimer::singleShot(0, window.get(), say_shown_and_exit);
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
