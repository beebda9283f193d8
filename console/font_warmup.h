#pragma once
// Loading the font configuration is the largest single cost of the first window (the CJK fonts are big); it
// starts on a thread of its own while the start prepares its files and the application.
#include <thread>

namespace qv {

class FontWarmup {
public:
    FontWarmup();
    ~FontWarmup();
    FontWarmup(const FontWarmup&) = delete;
    FontWarmup& operator=(const FontWarmup&) = delete;

    // Waits for the warm-up; call before the first window is built.
    void join();

private:
    std::thread thread_;
};

}  // namespace qv
