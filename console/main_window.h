#pragma once
// The console's only top-level window: sidebar, top bar, the stack of six pages, the dashboard, the run log,
// the pre-run check and the orderly close. Pages other than the dashboard are ConsolePage objects that the start
// makes; the services and shared state live in the ConsoleContext.
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QSize>

#include "console/console_context.h"
#include "console/console_page.h"
#include "console/gui_signals.h"
#include "core/base/records.h"
#include "tasks/queue/task_queue.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace qv {

// Pages 1 to 5: accounts, task list, publish records, violation monitor, settings.
using ConsolePages = std::array<std::unique_ptr<ConsolePage>, 5>;

inline constexpr int COMPACT_WIDTH_LIMIT = 1500;
inline constexpr QSize WINDOW_SIZE{1740, 980};
inline constexpr QSize WINDOW_MINIMUM_SIZE{1280, 760};

// 1740 × 980, made smaller where the screen's available area is smaller (never below the minimum size), so the
// whole window shows on a smaller screen.
QSize initial_window_size(const QSize& available);
inline constexpr int AUTO_UPDATE_CHECK_DELAY_MS = 3500;

class MainWindow : public QMainWindow, public PageHost {
    Q_OBJECT
public:
    // `context` outlives the window.
    MainWindow(ConsoleContext& context, ConsolePages pages, QWidget* parent = nullptr);
    ~MainWindow() override;

    std::pair<QWidget*, QVBoxLayout*> page_container() override;
    void switch_page(int index);
    void refresh_dashboard();
    void apply_responsive_layout();

    void append_log(const QString& message);
    void preflight();
    void publish_finished(const QVariant& result);
    void publish_failed(const QString& error);
    void open_task_wizard();
    // Hands the vendor website to the desktop shell; false (after a warning box) when it could not.
    bool open_official_website();

    // Page 1 to 5, built first if it has not been shown yet (tests and callers that need its widgets).
    ConsolePage& page(int index);
    // True after a close in which some background thread did not end within its wait; the start then ends the
    // process instead of destroying a running thread.
    bool background_left_running() const { return background_left_running_; }
    bool preflight_running() const { return preflight_running_; }
    // Accounts with a queued or running publishing job: their browsers must stay open.
    QStringList busy_account_names() const;

    ConsoleContext& context;
    UiSignals* ui_signals = nullptr;  // "signals" is a Qt keyword

    // The publishing jobs (the context's queue and its job board): the window's 250 ms tick drains the workers,
    // its close ends them. The maps are read-only views of the board.
    TaskQueue& execution_queue;
    const std::deque<std::string>& task_queue() const { return execution_queue.board().task_queue(); }
    const std::map<std::string, TaskContext>& task_context() const { return execution_queue.board().task_context(); }
    const std::vector<std::pair<std::string, RunningEntry>>& running_tasks() const {
        return execution_queue.board().running_tasks();
    }
    const std::map<std::string, std::string>& task_run_states() const {
        return execution_queue.board().task_run_states();
    }

    std::vector<QPushButton*> nav_buttons;
    QPushButton* official_website_button = nullptr;
    QPushButton* preflight_button = nullptr;
    QLabel* page_title = nullptr;
    QStackedWidget* stack = nullptr;
    std::array<QLabel*, 4> dashboard_labels{};
    QTableWidget* dashboard_table = nullptr;
    QTimer* worker_timer = nullptr;
    QTimer* violation_idle_timer = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    void connect_execution_queue();
    QWidget* build_sidebar(QWidget* parent);
    QWidget* build_dashboard();
    std::vector<LoginCheckLine> check_logins(const std::vector<Account>& accounts);
    int task_workbook_count();
    void report_refused_accounts();
    // Pages are built when first shown: until then the stack holds an empty stand-in for each.
    void build_page(std::size_t at);
    void refresh_page(int index);

    ConsolePages pages_;
    std::array<QWidget*, std::tuple_size_v<ConsolePages>> stand_ins_{};
    bool window_ready_ = false;
    std::optional<bool> wide_;
    bool preflight_running_ = false;
    bool close_after_preflight_ = false;
    bool closed_ = false;
    bool background_left_running_ = false;
};

}  // namespace qv
