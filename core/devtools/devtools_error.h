#pragma once
#include <stdexcept>
#include <string>

namespace qv {

// Every failure of the DevTools client: a failed lookup or action never passes silently.
class DevToolsError : public std::runtime_error {
public:
    enum class Kind {
        Protocol,      // the browser answered with an error
        Timeout,       // no reply before the command's deadline
        Disconnected,  // the WebSocket closed or the browser died
        Detached,      // the page's target closed or crashed
        Cancelled,     // the caller's cancellation token was set
        NotFound,      // a lookup found nothing within its wait
        Action,        // an element action could not be done (removed, zero size, not editable, no file chooser)
    };
    DevToolsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace qv
