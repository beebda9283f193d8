#pragma once
// Page 5, "系统设置": the run controls every page reads through the console settings (concurrency, headless
// browsers) and the dry-run guard that is off at every start and never saved, the whitelist-service and AI boxes,
// the start and stop row, the update box and the settings log view.
#include <functional>

#include <QMetaObject>

#include "console/console_page.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QWidget;

namespace qv {

class AiSettingsBox;
class BackgroundTasks;
class ConsoleContext;
class ProxyServiceBox;
class ProxyValidation;
class TaskRunControl;
class UpdateFlow;

struct SettingsServices {
    // The whitelist box's save and test; absent: the context's account service.
    ProxyValidation* proxies = nullptr;
    // The task console; absent until it exists.
    TaskRunControl* runs = nullptr;
    // A publishing job queued or running, or a violation scan running; absent: the main window's job maps.
    std::function<bool()> busy;
};

class SettingsPage : public ConsolePage {
public:
    // `context` outlives the page.
    // The page answers the context's update-check requests, building itself for one that arrives unshown.
    SettingsPage(ConsoleContext& context, SettingsServices services = {});
    ~SettingsPage() override;

    QWidget* build(PageHost& host) override;
    bool stop_background_work() override;

    void start_publish();
    void stop_all_tasks();

    QSpinBox* worker_spin = nullptr;
    QCheckBox* headless_check = nullptr;
    QCheckBox* dry_run_check = nullptr;
    ProxyServiceBox* proxy_box = nullptr;
    AiSettingsBox* ai_box = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QLabel* update_status_label = nullptr;
    QPushButton* check_update_button = nullptr;
    UpdateFlow* update = nullptr;
    QTextEdit* log = nullptr;
    // The page's test, check and download threads; the close stops them.
    BackgroundTasks* tasks = nullptr;

private:
    QWidget* build_run_controls(QWidget* parent);
    QWidget* build_update_box(PageHost& host, QWidget* page, QWidget* parent);

    ConsoleContext& context_;
    SettingsServices services_;
    QWidget* page_ = nullptr;
    QMetaObject::Connection update_requests_;
};

}  // namespace qv
