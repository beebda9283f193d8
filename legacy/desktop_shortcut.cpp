/*
 * Composes a desktop entry as text; writing it to disk is left to the caller. The Exec line goes
 * through two layers in a fixed order: exec_quote on each variable argument, then value_escape on
 * the finished line, which a reader of the file undoes in reverse.
 */
#include "legacy/desktop_shortcut.h"

namespace qv::legacy {

namespace {

// A string value of a desktop entry: backslash and line breaks escaped.
std::string value_escape(const std::string& text) {
    // Works byte by byte; UTF-8 text passes through, since none of its multi-byte sequences
    // contain these ASCII codes.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

const std::vector<std::string>& shortcut_switches() {
    static const std::vector<std::string> switches = {
        "--no-first-run", "--disable-gpu", "--disable-software-rasterizer", "--disable-gpu-compositing",
        "--disable-gpu-shader-disk-cache", "--disable-gpu-program-cache", "--disable-gpu-vsync",
        "--disable-gpu-sandbox", "--disable-gpu-watchdog", "--disable-gpu-early-init",
        "--disable-gpu-memory-buffer-video-frames", "--disable-features=VaapiVideoDecoder",
        "--disable-features=VaapiVideoEncoder", "--disable-features=UseSkiaRenderer",
        "--disable-features=VizDisplayCompositor", "--disable-features=Vulkan",
        "--disable-features=UseOzonePlatform", "--disable-accelerated-video-decode",
        "--disable-accelerated-video-encode", "--disable-accelerated-2d-canvas",
        "--disable-accelerated-mjpeg-decode", "--disable-accelerated-mjpeg-encode"};
    return switches;
}

// Inside double quotes these four characters need a backslash: a"b%c becomes "a\"b%%c" with the
// outer quotes included.
std::string exec_quote(const std::string& argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a literal percent sign is doubled, never a field code
        out += c;
    }
    return out + "\"";
}

std::string desktop_entry_text(const std::string& name, const std::filesystem::path& program,
                               const std::filesystem::path& profile) {
    // A "$" in the profile path is "\$" after quoting and "\\$" once value_escape has run. The
    // switches are joined unquoted, so a new one must contain no blank or reserved character.
    std::string exec = exec_quote(program.string()) + " " + exec_quote("--user-data-dir=" + profile.string());
    for (const std::string& s : shortcut_switches()) exec += " " + s;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + value_escape(name) + "\n"
           "Exec=" + value_escape(exec) + "\n"
           "Path=" + value_escape(program.parent_path().string()) + "\n"
           "Icon=" + value_escape(program.string()) + "\n"
           "Terminal=false\n";
}

// Tests bytes, unsigned so that UTF-8 names pass. Blanks, quotes and "%" are allowed, which leaves
// them to exec_quote.
bool acceptable_nickname(const std::string& nickname) {
    if (nickname.empty() || nickname == "." || nickname == "..") return false;
    for (unsigned char c : nickname) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

}  // namespace qv::legacy
