// The path rule every manifest path passes before it can touch the install folder.
#include <gtest/gtest.h>

#include "updater/update_apply_error.h"
#include "updater/update_paths.h"

namespace qv {
namespace {

TEST(SafeRelative, AcceptsAndNormalisesOrdinaryPaths) {
    // Backslashes count as separators, and empty or "." parts vanish, while letter case is kept:
    // "a//b/./C.txt" becomes "a/b/C.txt". The last row merely begins like the protected folder
    // assets/update_cache, so protection must compare whole path parts.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"/bin/a.dll", "bin/a.dll"},
        {"./a.dll", "a.dll"},
        {"lib\\Qt5Core.so", "lib/Qt5Core.so"},
        {"a//b/./C.txt", "a/b/C.txt"},
        {"assets/brand.png", "assets/brand.png"},
        {"assets/update_cache.txt", "assets/update_cache.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_relative(c.value).generic_string(), c.expected) << c.value;
    }
}

TEST(SafeRelative, RefusesUnsafeProtectedAndRuntimePaths) {
    const std::string unsafe = "更新清单包含不安全路径：";
    const std::string user = "更新清单试图覆盖用户数据：";
    const std::string runtime = "更新清单试图覆盖运行数据：";
    // Protection applies to the normalised path and ignores letter case, so "ASSETS/CONFIG.JSON"
    // and "./assets//publish_records.db" are caught too.
    const struct {
        const char* value;
        std::string prefix;
    } cases[] = {
        {"", unsafe},
        {"///", unsafe},
        {".", unsafe},
        {"C:x.dll", unsafe},
        {"a/../b", unsafe},
        {"..\\up.dll", unsafe},
        {"ASSETS/CONFIG.JSON", user},
        {"assets\\config.json", user},
        {"assets/运行日志.txt", user},
        {"./assets//publish_records.db", user},
        {"账号文件夹/a/b", user},
        {"任务表格目录/任务.xlsx", user},
        {"logs/run.LOG", runtime},
        {"data/x.db", runtime},
        {"assets/update_backup/1700000000/Quorvane", runtime},
        {"assets/.update_work", runtime},
        {"Assets/Update_Cache/delta.zip", runtime},
        {"assets/update_error.txt", runtime},
    };
    for (const auto& c : cases) {
        try {
            safe_relative(c.value);
            // Records the failure without throwing, so the remaining rows still run.
            ADD_FAILURE() << "accepted: " << c.value;
        } catch (const UpdateApplyError& error) {
            // The message ends with the path as the manifest wrote it, not the normalised form.
            EXPECT_EQ(error.what(), c.prefix + c.value);
        }
    }
}

}  // namespace
}  // namespace qv
