#include "updater/update_job.h"

#include "updater/console_process.h"

namespace qv {

void UpdateEventQueue::put(UpdateEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<UpdateEvent> UpdateEventQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<UpdateEvent> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

void run_update_job(const UpdaterOptions& options, const UpdateEventSink& sink, const UpdateJobTimings& timings) {
    const ProgressCallback progress = [&sink](int percent, const std::string& message) {
        sink({UpdateEvent::Kind::progress, percent, message});
    };
    try {
        wait_for_parent(options.parent_pid, timings.parent_timeout, progress);
        const auto launch =
            apply_update(options.package, options.install_dir, options.current_code, progress, timings.apply);
        report_progress(progress, 98, "正在清理更新缓存和旧版本备份…");
        cleanup_successful_update(options.package, options.install_dir);
        sink({UpdateEvent::Kind::success, 100, launch.string()});
    } catch (const std::exception& error) {
        try {
            write_update_error(options.install_dir, error.what());
        } catch (const std::exception&) {
            // The window must leave its working state even when the file cannot be written.
        }
        sink({UpdateEvent::Kind::error, 0, utf8_text(error.what())});
    } catch (...) {
        const std::string text = "更新失败：未知错误。";
        try {
            write_update_error(options.install_dir, text);
        } catch (...) {
        }
        sink({UpdateEvent::Kind::error, 0, text});
    }
}

}  // namespace qv
