#pragma once
// Page 5, "系统设置": the run controls the task console reads when it starts jobs (concurrency, headless browsers,
// the dry-run guard that is off at every start and never saved), the whitelist-service and AI boxes, the start and
// stop row, the update box and the settings log view.
#include <functional>

#include "console/console_page.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace qv {

class AiSettingsBox;
class JsonStore;
class ProxyServiceBox;
class ProxyValidation;
class TaskRunControl;
class UpdateFlow;

struct SettingsServices {
    ProxyValidation* proxies = nullptr;  // the whitelist box's save and test; required
    TaskRunControl* runs = nullptr;      // the task console; absent until it exists
    // A publishing job queued or running, or a violation scan running; absent: the window's job maps decide.
    std::function<bool()> busy;
};

inline constexpr int MAX_WORKERS_LIMIT = 24;
inline constexpr int DEFAULT_MAX_WORKERS = 5;

// `max_workers` of the settings clamped to 1..24 (default 5), and `headless` (default on).
int saved_max_workers(JsonStore& store);
bool saved_headless(JsonStore& store);

class SettingsPage : public ConsolePage {
public:
    explicit SettingsPage(SettingsServices services);

    QWidget* build(MainWindow& window) override;
    void start_update_check(bool manual) override;
    bool stop_background_work() override;
    std::optional<bool> headless_choice() override;
    QTextEdit* log_view() override { return log; }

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

private:
    QWidget* build_run_controls(JsonStore& store, QWidget* parent);
    QWidget* build_update_box(MainWindow& window, QWidget* parent);

    SettingsServices services_;
    MainWindow* window_ = nullptr;
};

}  // namespace qv
