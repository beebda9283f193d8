#pragma once
// Loading the font configuration and the toolkit's list of fonts is the largest single cost of the first window
// (the CJK fonts are big). Both happen on a thread of their own while the start prepares its files, the
// application, its services and the window's first widgets.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {

class FontWarmup {
public:
    // Starts loading the font configuration.
    FontWarmup();
    // Joins; a warm-up never told of the application ends after the configuration.
    ~FontWarmup();
    FontWarmup(const FontWarmup&) = delete;
    FontWarmup& operator=(const FontWarmup&) = delete;

    // Call once the application object exists: the thread then also fills the toolkit's list of fonts. The
    // warm-up must be joined before the application object is destroyed.
    void application_ready();
    // Waits until the font configuration is loaded. Call it before the first widget: the toolkit's default font
    // reads the configuration, which would otherwise be loaded a second time on this thread.
    void wait_for_configuration();
    // Waits for the whole warm-up.
    void join();

private:
    enum class Application { Starting, Ready, Failed };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = false;
    Application application_ = Application::Starting;
    std::thread thread_;
};

}  // namespace qv
