// The folder-direction check that the configure step runs, run here on scratch trees: one include against the
// table fails it and names the file and the include; includes the table allows pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/peer_tools.h"

namespace fs = std::filesystem;

namespace {

qv::test::RunResult check_tree(const fs::path& root) {
    using qv::test::shell_quote;
    return qv::test::run_command(shell_quote(QV_CMAKE_COMMAND) + " -DQV_ROOT=" + shell_quote(root.string()) + " -P " +
                                 shell_quote(std::string(QV_SOURCE_DIR) + "/cmake/include_direction.cmake"));
}

void write_source(const fs::path& root, const std::string& file, const std::string& include) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "#pragma once\n#include <vector>\n#include \"" << include << "\"\n";
}

TEST(IncludeDirection, AnIncludeAgainstTheTableFailsAndOneItAllowsPasses) {
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    const Case cases[] = {
        {"core/store/json_store.cpp", "core/base/unicode_text.h", true},
        {"core/base/unicode_text.cpp", "core/store/json_store.h", false},  // an arrow backwards
        {"core/ai/ai_caption.cpp", "core/workbooks/task_row.h", true},
        {"core/workbooks/task_row.cpp", "core/ai/ai_caption.h", false},  // the broken cycle coming back
        {"publishing/worker_entry.cpp", "console/main_window.h", false},  // the engine reaching for a window
        {"console/main_window.cpp", "tasks/queue/job_board.h", true},
        {"console/main_window.cpp", "tasks/task_page.h", false},  // the frame building a page
        {"tasks/queue/job_board.cpp", "console/run_log.h", false},  // the queue's own, stricter row
        {"tasks/task_page.cpp", "console/console_page.h", true},
        {"app/console_app.cpp", "tasks/task_page.h", true},
        {"updater/client/update_client.cpp", "console/prompter.h", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.include);
        qv::testing::TempDir tree;
        write_source(tree.path(), c.file, c.include);
        const auto run = check_tree(tree.path());
        EXPECT_EQ(run.code == 0, c.allowed) << run.out;
        if (!c.allowed) EXPECT_NE(run.out.find(std::string(c.file) + " includes " + c.include), std::string::npos)
                            << run.out;
    }
}

TEST(IncludeDirection, TheProjectItselfPasses) {
    const auto run = check_tree(QV_SOURCE_DIR);
    EXPECT_EQ(run.code, 0) << run.out;
}

}  // namespace
