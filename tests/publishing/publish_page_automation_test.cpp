/*
 * Checks how a topic cell becomes a list of words without hashes, and how a photo path becomes the
 * list of files to upload, the latter on real files in a temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "publishing/publish_page_automation.h"

namespace qv {
namespace {
namespace fs = std::filesystem;

TEST(PublishPageAutomation, TopicsAreTypedWithExactlyOneHash) {
    struct Case {
        std::string cell;
        std::vector<std::string> topics;
    } cases[] = {
        {"旅行  美食", {"旅行", "美食"}},
        {"#旅行 ##美食", {"旅行", "美食"}},
        {"\u3000#a\u3000b\t", {"a", "b"}},
        {"# ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(topics_to_type(c.cell), c.topics) << c.cell;
}

TEST(PublishPageAutomation, PhotoFolderUploadsInNameOrder) {
    fs::path dir = fs::temp_directory_path() / ("qv_photos_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Created out of order on purpose; names compare as text, so "10.png" comes before "2.png".
    for (const char* name : {"c.png", "a.png", "b.jpg", "10.png", "2.png"}) std::ofstream(dir / name) << name;
    std::vector<std::string> want;
    for (const char* name : {"10.png", "2.png", "a.png", "b.jpg", "c.png"}) want.push_back((dir / name).string());
    EXPECT_EQ(photo_upload_list(dir.string()), want);
    // A single file is its own list, and a path that does not exist gives an empty one.
    EXPECT_EQ(photo_upload_list((dir / "a.png").string()), std::vector<std::string>{(dir / "a.png").string()});
    EXPECT_TRUE(photo_upload_list((dir / "missing").string()).empty());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
