#pragma once
// The run controls the settings page edits (browser without window, how many accounts run at once), held where
// every page and the dashboard read them. They start from the state file's settings; the task console writes
// them back into the file when it starts a run.
#include <QObject>

namespace qv {

class JsonStore;

inline constexpr int MIN_WORKERS = 1;
inline constexpr int MAX_WORKERS = 24;
inline constexpr int DEFAULT_WORKERS = 5;

class ConsoleSettings : public QObject {
    Q_OBJECT
public:
    // Defaults: headless, five workers.
    ConsoleSettings() = default;
    // The state file's `headless` (missing counts as on) and `max_workers` (missing or unreadable: 5).
    explicit ConsoleSettings(JsonStore& store);

    bool headless() const { return headless_; }
    int max_workers() const { return max_workers_; }
    void set_headless(bool on);
    // Clamped to 1..24.
    void set_max_workers(int count);

signals:
    void changed();

private:
    bool headless_ = true;
    int max_workers_ = DEFAULT_WORKERS;
};

}  // namespace qv
