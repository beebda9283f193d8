#pragma once
// The updater's only window: shows the worker's progress, refuses to close while it works, shows the
// outcome and restarts the updated program.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "updater/command_line.h"
#include "updater/update_job.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace qv {

class UpdateProgressWindow {
public:
    // The work run on the worker thread, and the way the updated program is started.
    using Job = std::function<void(const UpdateEventSink&)>;
    using Launcher = std::function<void(const std::filesystem::path&)>;

    explicit UpdateProgressWindow(const UpdaterOptions& options);
    UpdateProgressWindow(const UpdaterOptions& options, Job job, Launcher launcher);
    ~UpdateProgressWindow();

    // Starts the worker, runs the event loop until the window has closed, returns the exit code.
    int run();

    void _progress(int percent, const std::string& message);
    void _poll();
    void _restart(const std::filesystem::path& launch_path);
    void _request_close();

    // What the window shows, for tests and for main.
    QWidget* window() const;
    std::string status_text() const;
    std::string hint_text() const;
    std::string percent_text() const;
    int progress_value() const;
    bool close_button_visible() const;
    bool finished() const { return finished_; }
    int exit_code() const { return exit_code_; }

private:
    void build();
    void _center_window();

    UpdaterOptions options_;
    Job job_;
    Launcher launcher_;
    std::shared_ptr<UpdateEventQueue> queue_ = std::make_shared<UpdateEventQueue>();
    int exit_code_ = 1;
    bool finished_ = false;

    class Frame;
    std::unique_ptr<Frame> frame_;
    QLabel* status_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace qv
