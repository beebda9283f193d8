/*
 * Decides from environment variables whether a window can open, and probes a socket only for a
 * local X display. Cases it cannot judge count as available; false comes back when no display is
 * set or the local server does not answer.
 */
#include "updater/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// ":N" or ":N.S" names the local X server N, whose socket is /tmp/.X11-unix/XN (or the abstract name of it).
bool local_x_server_answers(const std::string& display) {
    // In ":10.0" the dot is at index 3, so the two characters after the colon give "10".
    const auto dot = display.find('.', 1);
    const std::string number = display.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;  // cannot tell: leave it to the window toolkit
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name starts with a zero byte, already there in the zeroed address, so the
        // text goes in one byte later. The length below counts exact bytes, since trailing zeros
        // would become part of an abstract name.
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

}  // namespace

bool display_available() {
    if (set("QT_QPA_PLATFORM") || set("WAYLAND_DISPLAY")) return true;
    if (!set("DISPLAY")) return false;
    const std::string display = std::getenv("DISPLAY");
    return display.front() != ':' || local_x_server_answers(display);
}

}  // namespace qv
