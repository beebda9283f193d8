#pragma once
// When the operator last used the console, for the violation monitor's idle scans. The start installs it as an
// application event filter, so every key, click and wheel turn anywhere in the program counts; the idle check
// may also mark a moment itself (publishing jobs running or waiting count as activity).
#include <QObject>

namespace qv {

class UserActivity : public QObject {
    Q_OBJECT
public:
    // The last activity starts at the construction time.
    UserActivity();

    // Seconds since the epoch, fractional.
    double last_activity_at() const { return last_activity_at_; }
    void mark_active();
    void mark_active_at(double seconds_since_epoch) { last_activity_at_ = seconds_since_epoch; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double last_activity_at_ = 0;
};

}  // namespace qv
