// The one "path inside folder" check: whole components, links and ".." resolved first, the folder itself only
// when asked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path_inside.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

TEST(PathInsideFolder, WholeComponentsAfterResolvingLinksAndDots) {
    qv::testing::TempDir dir;
    const fs::path root = dir.path() / "账号文件夹";
    fs::create_directories(root / "账号1" / "Default");
    fs::create_directories(dir.path() / "账号10");
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", root / "link");
    struct Case {
        fs::path path;
        bool inside;
        bool with_folder_itself;
    };
    const Case cases[] = {
        {root / "账号1", true, true},
        {root / "账号1" / "Default" / "Cookies", true, true},  // need not exist
        {root / "新账号", true, true},
        {root, false, true},  // the folder itself
        {root / ".", false, true},
        {root / "账号1" / ".." / ".." / "outside", false, false},
        {root / "link" / "x", false, false},  // a link leading out
        {dir.path() / "账号文件夹0", false, false},  // a sibling sharing the name's beginning
        {"relative/elsewhere", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(qv::path_inside_folder(c.path, root), c.inside);
        EXPECT_EQ(qv::path_inside_folder(c.path, root, true), c.with_folder_itself);
    }
    // The folder given with a trailing separator means the same folder.
    EXPECT_TRUE(qv::path_inside_folder(root / "账号1", root.string() + "/"));
}
