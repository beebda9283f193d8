#pragma once
// A page of the main window that another part of the console builds (accounts, task list, publish records,
// violation monitor, settings). The frame knows pages only through this interface, so a page arriving or
// changing never touches the frame. Every hook runs on the GUI thread; the defaults do nothing.
#include <optional>

#include <QString>

class QTextEdit;
class QWidget;

namespace qv {

class MainWindow;

class ConsolePage {
public:
    virtual ~ConsolePage() = default;

    // Builds the page, normally on window.page_container(), and returns it; called once by the frame.
    virtual QWidget* build(MainWindow& window) = 0;
    // The window is built: the first load of the page's data.
    virtual void window_ready() {}
    // Reload what the page shows (page selection, and for the account page also when the task page is selected
    // and after the pre-run check).
    virtual void refresh() {}
    // The window crossed the compact/wide width line (below 1500 px is compact).
    virtual void layout_changed(bool wide) {}
    // Every 250 ms (drain of worker events) and every 30 s (idle work); only the page that owns such work acts.
    virtual void worker_tick() {}
    virtual void idle_tick() {}
    // The top bar's "＋ 新建发布任务"; only the task page answers it.
    virtual void open_task_wizard() {}
    // The update check (automatic once, 3.5 s after the start, when the update configuration allows it); only
    // the settings page answers it.
    virtual void start_update_check(bool manual) {}
    // The window is closing: end the page's background threads (stop_thread_cooperatively: a bounded wait after
    // asking, never a termination). Returns false when one still runs after its wait, so the process can end
    // without it once the jobs are closed.
    virtual bool stop_background_work() { return true; }
    // The settings page's headless choice (its "无窗口" box); no value from every other page.
    virtual std::optional<bool> headless_choice() { return std::nullopt; }
    // A read-only run-log view on this page that append_log writes to, or null.
    virtual QTextEdit* log_view() { return nullptr; }
};

// A page that shows only its title until its part of the console replaces it.
class TitlePage : public ConsolePage {
public:
    explicit TitlePage(QString title) : title_(std::move(title)) {}
    QWidget* build(MainWindow& window) override;

private:
    QString title_;
};

}  // namespace qv
