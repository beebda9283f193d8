// Pieces of the publish loops that need no browser: deletion after publishing keeps anything outside the
// task's material folder, and re-publishing picks the automation by the media's kind.
#include "legacy/main_window.h"
#include "tests/legacy/legacy_window_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

using LegacyLoops = qv::testing::LegacyWindowFixture;

}  // namespace

TEST_F(LegacyLoops, DeletionAfterPublishingStaysInsideTheMaterialFolder) {
    fs::create_directories(dir / "素材" / "子");
    fs::create_directories(dir / "别处");
    write(dir / "素材" / "子" / "a.mp4", "a");
    write(dir / "别处" / "b.mp4", "b");
    // This name begins with the folder's own name, 素材, so a comparison of bare text prefixes would
    // wrongly take it for a path inside the folder.
    write(dir / "素材2.mp4", "c");
    // Through this link b.mp4 has a spelling under 素材 while the real file lies in 别处.
    fs::create_symlink(dir / "别处", dir / "素材" / "链接");
    Main w;
    const std::vector<std::string> material{(dir / "素材").string()};
    w.delete_published((dir / "素材" / "子" / "a.mp4").string(), material);
    w.delete_published((dir / "别处" / "b.mp4").string(), material);
    w.delete_published((dir / "素材" / "链接" / "b.mp4").string(), material);  // a link leading out
    // The path passes through 素材 but its ".." leads back out, to the sibling file.
    w.delete_published((dir / "素材" / ".." / "素材2.mp4").string(), material);
    w.delete_published((dir / "素材2.mp4").string(), {});  // a task without a material folder
    EXPECT_FALSE(fs::exists(dir / "素材" / "子" / "a.mp4"));
    EXPECT_TRUE(fs::exists(dir / "别处" / "b.mp4"));
    EXPECT_TRUE(fs::exists(dir / "素材2.mp4"));
    const std::string log = read("log.txt");
    // Five deletions are asked for: one file goes, and each of the four refusals must leave its
    // own line in the log.
    size_t kept = 0;
    for (size_t at = log.find("已保留发布过的文件"); at != std::string::npos; at = log.find("已保留发布过的文件", at + 1)) ++kept;
    EXPECT_EQ(kept, 4u);
}

TEST(LegacyRepublish, VideoByItsSuffixOrElseImages) {
    // A real directory whose name ends in .mp4 shows that an existing folder counts as images
    // despite its suffix. The process id keeps parallel runs apart.
    const fs::path folder = fs::temp_directory_path() / ("republish_kind_" + std::to_string(::getpid()) + ".mp4");
    fs::create_directories(folder);
    // Apart from the folder, these paths need not exist, so the suffix decides; .MOV checks that
    // case is ignored.
    const std::pair<std::string, bool> cases[] = {{"/m/a.mp4", true}, {"/m/a.MOV", true},  {"/m/a.mkv", true},
                                                  {"/m/a.avi", true}, {"/m/a.webm", true}, {"/m/a.m4v", true},
                                                  {"/m/图片组", false}, {"/m/a.jpg", false}, {folder.string(), false}};
    for (const auto& [media, video] : cases) EXPECT_EQ(qv::legacy::republish_as_video(media), video) << media;
    fs::remove_all(folder);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
