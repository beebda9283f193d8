#pragma once
// A page of the main window that another part of the console builds (accounts, task list, publish records,
// violation monitor, settings). The frame knows pages only through their life-cycle hooks, so a page arriving or
// changing never touches the frame. A page takes its services from the ConsoleContext through its constructor;
// what it asks of other pages goes through the context's requests and settings. Every hook runs on the GUI
// thread; the defaults do nothing.
//
// The frame builds a page the first time it is shown (or looked up), so a start pays only for the page it
// shows. Until then the page object exists but has no widgets, and the widget hooks below do not reach it.
#include <functional>
#include <utility>

#include <QString>

class QVBoxLayout;
class QWidget;

namespace qv {

// Where a page puts its widgets: the main window's page stack.
class PageHost {
public:
    virtual ~PageHost() = default;
    // A new empty page whose vertical layout has margins 0, 14, 0, 0.
    virtual std::pair<QWidget*, QVBoxLayout*> page_container() = 0;
};

class ConsolePage {
public:
    virtual ~ConsolePage() = default;

    // Builds the page, normally on host.page_container(), and returns it; called once by the frame.
    virtual QWidget* build(PageHost& host) = 0;
    // The window is built, or the page is built later than the window: the first load of the page's data.
    virtual void window_ready() {}
    // Reload what the page shows (page selection, and for the account page also when the task page is selected
    // and after the pre-run check).
    virtual void refresh() {}
    // The window crossed the compact/wide width line (below 1500 px is compact).
    virtual void layout_changed(bool wide) {}
    // Every 250 ms (drain of worker events) and every 30 s (idle work); only the page that owns such work acts.
    virtual void worker_tick() {}
    virtual void idle_tick() {}
    // The window is closing: end the page's own background threads (stop_thread_cooperatively: a bounded wait
    // after asking, never a termination). Returns false when one still runs after its wait, so the process can
    // end without it once the jobs are closed. Threads started through the window's BackgroundTasks need nothing
    // here: the window stops those itself.
    virtual bool stop_background_work() { return true; }

    // While the page is not built, the frame calls these in place of window_ready and refresh, and of
    // idle_tick: the work the console needs of a page it has not shown (state other parts read, scans started
    // while the operator is away). They touch no widget; work that needs the widgets calls ensure_built() first.
    virtual void refresh_unbuilt() {}
    virtual void idle_tick_unbuilt() {}

    bool built() const { return built_; }
    // Builds the page now if the frame has not (a page standing alone has no frame: then nothing happens).
    void ensure_built() {
        if (!built_ && builder_) builder_();
    }

private:
    friend class MainWindow;
    bool built_ = false;
    std::function<void()> builder_;
};

// A page that shows only its title until its part of the console replaces it.
class TitlePage : public ConsolePage {
public:
    explicit TitlePage(QString title) : title_(std::move(title)) {}
    QWidget* build(PageHost& host) override;

private:
    QString title_;
};

}  // namespace qv
