/*
 * Turns the argument vector into a ParsedCommandLine and prints nothing itself. One pass collects
 * the raw text of the known options; then the required ones are checked together and the numbers
 * converted. The first problem met ends parsing with a usage error, and a help flag ends it at
 * once, even with required options absent.
 */
#include "updater/command_line.h"

#include <charconv>
#include <map>
#include <string_view>

namespace qv {

namespace {

// Accepts a whole decimal number only. from_chars takes a minus but no plus, so a leading plus is
// dropped first: "+42" gives 42, while "12x" stops before the end and fails, as do empty text and
// a value beyond long long.
bool parse_integer(std::string_view text, long long& value) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

ParsedCommandLine usage_error(std::string text) {
    ParsedCommandLine parsed;
    parsed.outcome = ParsedCommandLine::Outcome::usage_error;
    parsed.error = std::move(text);
    return parsed;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    static const std::map<std::string_view, std::string_view> KNOWN = {{"--package", "PACKAGE"},
                                                                       {"--install-dir", "INSTALL_DIR"},
                                                                       {"--parent-pid", "PARENT_PID"},
                                                                       {"--current-code", "CURRENT_CODE"}};
    std::map<std::string_view, std::string> values;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            ParsedCommandLine parsed;
            parsed.outcome = ParsedCommandLine::Outcome::help;
            return parsed;
        }
        std::string_view name = argument;
        std::string value;
        bool has_value = false;
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            // Only the first '=' splits, so "--package=a=b.zip" gives the value "a=b.zip". With
            // "--package=" the value is empty, yet has_value keeps the next argument from being
            // consumed.
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
            has_value = true;
        }
        const auto known = KNOWN.find(name);
        if (known == KNOWN.end()) return usage_error("unrecognized arguments: " + std::string(argument));
        if (!has_value) {
            if (i + 1 >= argc) {
                return usage_error("argument " + std::string(name) + ": expected one argument");
            }
            value = argv[++i];
        }
        // A repeated option overwrites the earlier value, so the last one counts.
        values[known->first] = value;
    }
    ParsedCommandLine parsed;
    std::string missing;
    for (std::string_view required : {"--package", "--install-dir", "--current-code"}) {
        if (!values.contains(required)) missing += (missing.empty() ? "" : ", ") + std::string(required);
    }
    if (!missing.empty()) return usage_error("the following arguments are required: " + missing);
    parsed.options.package = values["--package"];
    parsed.options.install_dir = values["--install-dir"];
    if (!parse_integer(values["--current-code"], parsed.options.current_code)) {
        return usage_error("argument --current-code: invalid int value: '" + values["--current-code"] + "'");
    }
    // The contains test comes first because operator[] would insert an empty value, which fails to
    // parse; without the option parent_pid stays 0.
    if (values.contains("--parent-pid") && !parse_integer(values["--parent-pid"], parsed.options.parent_pid)) {
        return usage_error("argument --parent-pid: invalid int value: '" + values["--parent-pid"] + "'");
    }
    return parsed;
}

}  // namespace qv
