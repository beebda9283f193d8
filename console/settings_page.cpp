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
#include "console/main_window.h"
#include "console/prompter.h"
#include "console/proxy_service_box.h"
#include "console/spec_name.h"
#include "console/task_run_control.h"
#include "console/update_flow.h"
#include "core/base/platform_config.h"

namespace qv {

namespace {

// The settings value under `key`, or null when absent (a partial settings object is valid).
nlohmann::ordered_json setting(JsonStore& store, const char* key) {
    return store.with_data([&](const nlohmann::ordered_json& data) {
        const auto settings = data.find("settings");
        if (settings == data.end() || !settings->is_object()) return nlohmann::ordered_json();
        const auto it = settings->find(key);
        return it == settings->end() ? nlohmann::ordered_json() : *it;
    });
}

}  // namespace

int saved_max_workers(JsonStore& store) {
    const auto value = setting(store, "max_workers");
    long long workers = DEFAULT_MAX_WORKERS;
    if (value.is_number()) {
        workers = value.is_number_float() ? static_cast<long long>(value.get<double>()) : value.get<long long>();
    } else if (value.is_string()) {
        bool ok = false;
        const long long parsed = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) workers = parsed;
    }
    return static_cast<int>(std::clamp<long long>(workers, 1, MAX_WORKERS_LIMIT));
}

bool saved_headless(JsonStore& store) {
    const auto value = setting(store, "headless");
    if (value.is_null()) return true;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

SettingsPage::SettingsPage(SettingsServices services) : services_(std::move(services)) {}

QWidget* SettingsPage::build(MainWindow& window) {
    window_ = &window;
    auto [page, page_layout] = window.page_container();
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    page_layout->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);

    layout->addWidget(build_run_controls(*window.store, content));
    proxy_box = new ProxyServiceBox(*window.store, *services_.proxies, &window, content);
    layout->addWidget(proxy_box);
    ai_box = new AiSettingsBox(*window.store, &window, content);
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

    layout->addWidget(build_update_box(window, content));

    log = with_spec_name(new QTextEdit(content), "log");
    log->setReadOnly(true);
    log->setMinimumHeight(110);
    log->setMaximumHeight(180);
    layout->addWidget(log);
    layout->addStretch(1);
    scroll->setWidget(content);
    return page;
}

QWidget* SettingsPage::build_run_controls(JsonStore& store, QWidget* parent) {
    auto* box = new QGroupBox(QStringLiteral("并发与浏览器"), parent);
    auto* form = new QFormLayout(box);
    worker_spin = with_spec_name(new QSpinBox(box), "worker_spin");
    worker_spin->setRange(1, MAX_WORKERS_LIMIT);
    worker_spin->setValue(saved_max_workers(store));
    worker_spin->setMaximumWidth(160);
    form->addRow(QStringLiteral("最大并发线程"), worker_spin);
    headless_check = with_spec_name(new QCheckBox(QStringLiteral("发布过程无浏览器窗口"), box), "headless_check");
    headless_check->setChecked(saved_headless(store));
    form->addRow(QStringLiteral("浏览器模式"), headless_check);
    // Off at every start and never saved: a real run needs the operator's choice each time.
    dry_run_check =
        with_spec_name(new QCheckBox(QStringLiteral("安全测试：只打开发布页，不上传和提交视频"), box), "dry_run_check");
    dry_run_check->setChecked(false);
    form->addRow(QStringLiteral("测试保护"), dry_run_check);
    return box;
}

QWidget* SettingsPage::build_update_box(MainWindow& window, QWidget* parent) {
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
    MainWindow* w = &window;
    hooks.log = [w](const QString& line) { w->append_log(line); };
    hooks.busy = services_.busy ? services_.busy
                                : std::function<bool()>([w] { return !w->task_queue.empty() || !w->running_tasks.empty(); });
    hooks.close_window = [w] { w->close(); };
    update = new UpdateFlow(window.update_client.get(), UpdateHandOver::for_this_install(), update_status_label,
                            check_update_button, &window, std::move(hooks));
    QObject::connect(check_update_button, &QPushButton::clicked, update, [this] { update->start_update_check(true); });
    return box;
}

void SettingsPage::start_update_check(bool manual) {
    if (update) update->start_update_check(manual);
}

bool SettingsPage::stop_background_work() {
    bool ended = true;
    if (update) ended = update->stop_threads() && ended;
    if (proxy_box) ended = proxy_box->stop_test() && ended;
    if (ai_box) ended = ai_box->stop_test() && ended;
    return ended;
}

std::optional<bool> SettingsPage::headless_choice() {
    if (!headless_check) return std::nullopt;
    return headless_check->isChecked();
}

void SettingsPage::start_publish() {
    if (services_.runs) {
        services_.runs->start_publish();
        return;
    }
    prompter().information(window_, QStringLiteral("没有新增任务"), QStringLiteral("所选账号没有可加入队列的新任务。"));
}

void SettingsPage::stop_all_tasks() {
    // Without the task console nothing can be queued or running, so there is nothing to stop or report.
    if (services_.runs) services_.runs->stop_all_tasks();
}

}  // namespace qv
