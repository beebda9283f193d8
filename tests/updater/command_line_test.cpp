/*
 * Feeds argument lists to parse_command_line and checks the outcome, the parsed options and the
 * error text. A complete list must give `run` with all four values, in both the "--name value" and
 * the "--name=value" form. Anything incomplete, malformed or unknown must give usage_error with a
 * message.
 */
#include "updater/command_line.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Puts a program name in front, as argv[0] would be, so the tests list only real arguments.
ParsedCommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "updater");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(UpdaterCommandLine, ParsesTheFourOptionsAndRefusesEverythingElse) {
    const ParsedCommandLine full =
        parse({"--package", "/c/p.zip", "--install-dir", "/c", "--parent-pid", "4242", "--current-code=1000013"});
    ASSERT_EQ(full.outcome, Outcome::run) << full.error;
    EXPECT_EQ(full.options.package, "/c/p.zip");
    EXPECT_EQ(full.options.install_dir, "/c");
    EXPECT_EQ(full.options.parent_pid, 4242);
    EXPECT_EQ(full.options.current_code, 1000013);
    // The parent pid is optional and defaults to 0.
    EXPECT_EQ(parse({"--package", "p", "--install-dir", "d", "--current-code", "7"}).options.parent_pid, 0);
    // Help wins even though required options are missing.
    EXPECT_EQ(parse({"--package", "p", "--help"}).outcome, Outcome::help);

    const std::vector<std::vector<const char*>> bad = {
        {"--install-dir", "d", "--current-code", "7"},
        {"--package", "p", "--install-dir", "d", "--current-code", "seven"},
        {"--package", "p", "--install-dir", "d", "--current-code", "7", "--parent-pid", "1.5"},
        {"--package", "p", "--install-dir", "d", "--current-code", "7", "--verbose"},
        {"--package", "p", "--install-dir", "d", "--current-code"},
    };
    for (const auto& args : bad) {
        const ParsedCommandLine parsed = parse(args);
        EXPECT_EQ(parsed.outcome, Outcome::usage_error);
        EXPECT_FALSE(parsed.error.empty());
    }
}

}  // namespace
}  // namespace qv
