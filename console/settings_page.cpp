/*
 * Puts the settings page together and ties its controls to the shared console settings, the update
 * flow and the run service. The constructor only starts listening for update-check requests; the
 * widgets and the task owner exist from build() on. Changes to concurrency and headless mode go
 * straight to the settings object, while start and stop are passed on to the run service if there
 * is one. At closing, the page's own background tasks are stopped through their shared owner.
 */
#include "console/settings_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

#include "console/ai_settings_box.h"
#include "console/background_task.h"
#include "console/console_context.h"
#include "console/main_window.h"
#include "console/prompter.h"
#include "console/proxy_service_box.h"
#include "console/lookup_name.h"
#include "console/task_run_control.h"
#include "console/update_flow.h"
#include "core/base/platform_config.h"

namespace qv {

SettingsPage::SettingsPage(ConsoleContext& context, SettingsServices services)
    : context_(context), services_(std::move(services)) {
    // A proxy service given by the caller wins over the one from the account service. With
    // neither, build() leaves the whitelist box out and proxy_box stays null.
    if (!services_.proxies && context_.account_service) services_.proxies = &context_.account_service->proxies;
    // The connection is tied to the requests object, not to this page, although the lambda uses
    // the page. The handle is kept so that the destructor can cut it.
    update_requests_ = QObject::connect(&context_.requests, &ConsoleRequests::update_check_requested,
                                        &context_.requests, [this](bool manual) {
                                            // A request may come before the page was ever shown.
                                            // Building it creates `update`, which the next line
                                            // needs.
                                            ensure_built();
                                            if (update) update->start_update_check(manual);
                                        });
}

// The context outlives the page, so without this a later update request would call into a
// destroyed object.
SettingsPage::~SettingsPage() { QObject::disconnect(update_requests_); }

QWidget* SettingsPage::build(PageHost& host) {
    auto [page, page_layout] = host.page_container();
    page_ = page;
    // Made before the boxes and the update flow, which are all handed this object. It belongs to
    // the page widget, and its being null tells stop_background_work() that the page was not
    // built.
    tasks = new BackgroundTasks(page);
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    page_layout->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);

    layout->addWidget(build_run_controls(content));
    if (services_.proxies) {
        proxy_box = new ProxyServiceBox(context_.store(), *services_.proxies, *tasks, page, content);
        layout->addWidget(proxy_box);
    }
    ai_box = new AiSettingsBox(context_.store(), *tasks, page, content);
    layout->addWidget(ai_box);

    auto* run_row = new QHBoxLayout();
    start_button = with_spec_name(new QPushButton(QStringLiteral("开始运行选中账号"), content), "start_publish_button");
    start_button->setObjectName(QStringLiteral("primary"));
    stop_button = with_spec_name(new QPushButton(QStringLiteral("停止任务"), content), "stop_all_tasks_button");
    stop_button->setObjectName(QStringLiteral("danger"));
    QObject::connect(start_button, &QPushButton::clicked, content, [this] { start_publish(); });
    QObject::connect(stop_button, &QPushButton::clicked, content, [this] { stop_all_tasks(); });
    run_row->addWidget(start_button);
    run_row->addWidget(stop_button);
    run_row->addStretch(1);
    layout->addLayout(run_row);

    layout->addWidget(build_update_box(host, page, content));

    log = with_spec_name(new QTextEdit(content), "log");
    log->setReadOnly(true);
    log->setMinimumHeight(110);
    log->setMaximumHeight(180);
    context_.run_log.attach_view(log);
    layout->addWidget(log);
    layout->addStretch(1);
    // Handed over once the layout is filled; from here the scroll area owns the content.
    scroll->setWidget(content);
    return page;
}

QWidget* SettingsPage::build_run_controls(QWidget* parent) {
    auto* box = new QGroupBox(QStringLiteral("并发与浏览器"), parent);
    auto* form = new QFormLayout(box);
    ConsoleSettings& settings = context_.settings;
    worker_spin = with_spec_name(new QSpinBox(box), "worker_spin");
    worker_spin->setRange(MIN_WORKERS, MAX_WORKERS);
    // The range is set before the value, and the value before the connection, so filling the box
    // does not itself write to the settings.
    worker_spin->setValue(settings.max_workers());
    worker_spin->setMaximumWidth(160);
    QObject::connect(worker_spin, qOverload<int>(&QSpinBox::valueChanged), &settings, &ConsoleSettings::set_max_workers);
    form->addRow(QStringLiteral("最大并发线程"), worker_spin);
    headless_check = with_spec_name(new QCheckBox(QStringLiteral("发布过程无浏览器窗口"), box), "headless_check");
    headless_check->setChecked(settings.headless());
    QObject::connect(headless_check, &QCheckBox::toggled, &settings, &ConsoleSettings::set_headless);
    form->addRow(QStringLiteral("浏览器模式"), headless_check);
    // Off at every start and never saved: a real run needs the operator's choice each time.
    dry_run_check =
        with_spec_name(new QCheckBox(QStringLiteral("安全测试：只打开发布页，不上传和提交视频"), box), "dry_run_check");
    dry_run_check->setChecked(false);
    form->addRow(QStringLiteral("测试保护"), dry_run_check);
    return box;
}

// Builds the version label and check button and hands both to the update flow, which gets its
// links to the rest of the console as hooks: a log line, a busy test and closing the window.
QWidget* SettingsPage::build_update_box(PageHost& host, QWidget* page, QWidget* parent) {
    auto* box = new QGroupBox(QStringLiteral("软件更新"), parent);
    auto* row = new QHBoxLayout(box);
    update_status_label = with_spec_name(
        new QLabel(QStringLiteral("当前版本：") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()) +
                       QStringLiteral(" · 腾讯云差分更新"),
                   box),
        "update_status_label");
    row->addWidget(update_status_label, 1);
    check_update_button = with_spec_name(new QPushButton(QStringLiteral("检查更新"), box), "check_update_button");
    row->addWidget(check_update_button);

    UpdateFlow::Hooks hooks;
    hooks.log = [this](const QString& line) { context_.run_log.append(line); };
    hooks.busy = services_.busy;
    if (!hooks.busy) {
        // With no busy test from the caller, the main window's execution queue is asked each time
        // the hook runs. A host that is not a MainWindow makes the cast null, and the answer is
        // then "not busy".
        auto* window = dynamic_cast<MainWindow*>(&host);
        hooks.busy = [window] { return window && window->execution_queue.board().busy(); };
    }
    // The window is looked up when the hook runs, so it closes whichever top-level window holds
    // the page then.
    hooks.close_window = [page] { page->window()->close(); };
    update = new UpdateFlow(context_.update_client.get(), UpdateHandOver::for_this_install(), update_status_label,
                            check_update_button, *tasks, page, std::move(hooks));
    // The button passes true for a manual check; requests from the context bring their own value.
    QObject::connect(check_update_button, &QPushButton::clicked, update, [this] { update->start_update_check(true); });
    return box;
}

// A page that was never built has no tasks and reports true. Otherwise the answer is true only if
// stop_all() returns an empty list.
bool SettingsPage::stop_background_work() { return !tasks || tasks->stop_all().isEmpty(); }

void SettingsPage::start_publish() {
    if (services_.runs) {
        services_.runs->start_publish();
        return;
    }
    // Without a run service a click still gets an answer: nothing was added to the queue.
    prompter().information(page_, QStringLiteral("没有新增任务"), QStringLiteral("所选账号没有可加入队列的新任务。"));
}

void SettingsPage::stop_all_tasks() {
    // Without the task console nothing can be queued or running, so there is nothing to stop or report.
    if (services_.runs) services_.runs->stop_all_tasks();
}

}  // namespace qv
