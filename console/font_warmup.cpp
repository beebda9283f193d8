#include "console/font_warmup.h"

#include <QFontDatabase>
#include <fontconfig/fontconfig.h>

namespace qv {

FontWarmup::FontWarmup() : thread_([this] { run(); }) {}

FontWarmup::~FontWarmup() { join(); }

void FontWarmup::run() {
    FcInit();
    std::unique_lock lock(mutex_);
    configured_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return application_ != Application::Starting; });
    if (application_ != Application::Ready) return;
    lock.unlock();
    // The toolkit guards its font list with a lock of its own: a window that asks for a font meanwhile waits for
    // this list instead of filling one itself.
    QFontDatabase().families();
}

void FontWarmup::application_ready() {
    std::lock_guard lock(mutex_);
    if (application_ == Application::Starting) application_ = Application::Ready;
    changed_.notify_all();
}

void FontWarmup::wait_for_configuration() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return configured_; });
}

void FontWarmup::join() {
    {
        std::lock_guard lock(mutex_);
        if (application_ == Application::Starting) application_ = Application::Failed;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace qv
