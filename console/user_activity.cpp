/*
 * Keeps the time of the last input, updated by an event filter that watches events without
 * consuming them.
 */
#include "console/user_activity.h"

#include <QEvent>

#include "core/base/json_values.h"  // now_seconds

namespace qv {

UserActivity::UserActivity() : last_activity_at_(now_seconds()) {}

void UserActivity::mark_active() { last_activity_at_ = now_seconds(); }

bool UserActivity::eventFilter(QObject* watched, QEvent* event) {
    // Mouse movement is not listed, so moving the pointer alone does not count as activity.
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            mark_active();
            break;
        default:
            break;
    }
    // The base class answers false, which lets the event go on to its receiver.
    return QObject::eventFilter(watched, event);
}

}  // namespace qv
