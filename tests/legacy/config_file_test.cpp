// The legacy settings file: exact text, completion order, unreadable files kept aside, crash-safe saves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "legacy/config_file.h"

namespace fs = std::filesystem;
using qv::legacy::ConfigFile;
using qv::legacy::load_config;
using qv::legacy::save_config;
using json = nlohmann::ordered_json;

namespace {

// Binary mode keeps CR and LF as they are, which the byte comparisons depend on. A missing file
// reads as an empty string.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content, and the stream's destructor flushes it before the caller goes on to
// load the file.
void spill(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Texts as the older edition wrote them: two-blank indent, CRLF, raw Chinese, no final line break.
const std::string DEFAULT_TEXT =
    "{\r\n"
    "  \"账户管理\": {},\r\n"
    "  \"本地发布设置\": {\r\n"
    "    \"每个账号每天发布\": \"\",\r\n"
    "    \"线程数量\": \"\",\r\n"
    "    \"随机间隔\": \"\",\r\n"
    "    \"固定间隔\": \"\",\r\n"
    "    \"间隔分钟\": \"\",\r\n"
    "    \"间隔发布\": \"\"\r\n"
    "  },\r\n"
    "  \"云发布设置\": {\r\n"
    "    \"每个账号每天发布\": \"\",\r\n"
    "    \"线程数量\": \"\",\r\n"
    "    \"随机间隔\": \"\",\r\n"
    "    \"固定间隔\": \"\",\r\n"
    "    \"间隔分钟\": \"\",\r\n"
    "    \"间隔发布\": \"\",\r\n"
    "    \"每个任务下载\": \"\"\r\n"
    "  },\r\n"
    "  \"发布记录\": {}\r\n"
    "}";

// Differs from the defaults where a rewrite could lose something: 发布记录 comes second, one port is a
// number and the other a string, names hold escaped quotes and backslashes, and 云发布设置 is present
// but empty.
const std::string ACCOUNTS_TEXT =
    "{\r\n"
    "  \"账户管理\": {\r\n"
    "    \"美食组\": [\r\n"
    "      {\r\n"
    "        \"昵称\": \"小王\",\r\n"
    "        \"账号目录\": \"快手账号目录\\\\小王\",\r\n"
    "        \"端口\": 9999,\r\n"
    "        \"快手号\": \"\",\r\n"
    "        \"平台\": \"快手\",\r\n"
    "        \"账号组\": \"美食组\"\r\n"
    "      },\r\n"
    "      {\r\n"
    "        \"昵称\": \"李 \\\"二\\\"\",\r\n"
    "        \"账号目录\": \"快手账号目录\\\\李 \\\"二\\\"\",\r\n"
    "        \"端口\": \"9998\",\r\n"
    "        \"快手号\": \"ks123\",\r\n"
    "        \"平台\": \"快手\",\r\n"
    "        \"账号组\": \"美食组\"\r\n"
    "      }\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"发布记录\": {},\r\n"
    "  \"本地发布设置\": {\r\n"
    "    \"每个账号每天发布\": \"3\",\r\n"
    "    \"线程数量\": \"2\",\r\n"
    "    \"随机间隔\": \"10-30\",\r\n"
    "    \"固定间隔\": \"\",\r\n"
    "    \"间隔分钟\": \"20\",\r\n"
    "    \"间隔发布\": \"\"\r\n"
    "  },\r\n"
    "  \"云发布设置\": {}\r\n"
    "}";

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test's name give each test a directory of its own, so tests can run in
        // parallel processes. Removing it first clears what an aborted run with the same pid may
        // have left.
        dir = fs::temp_directory_path() / ("legacy_config_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Just the folder is made, not the file, so a test starts without settings unless it
        // writes some.
        fs::create_directories(dir / "ini");
        file = dir / "ini" / "config.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    fs::path file;
};

}  // namespace

TEST_F(ConfigFileTest, RoundTripsFixtureTextsByteForByte) {
    // Defaults, a file with accounts and settings in a non-default section order, and an empty object.
    save_config(file, qv::legacy::default_config());
    EXPECT_EQ(slurp(file), DEFAULT_TEXT);
    // Loading and saving again must change nothing. ACCOUNTS_TEXT also shows that a section which
    // is present but empty is not filled with default keys, since its 云发布设置 has to come back as
    // {}.
    for (const std::string& fixture : {DEFAULT_TEXT, ACCOUNTS_TEXT}) {
        spill(file, fixture);
        auto loaded = load_config(file);
        ASSERT_FALSE(loaded.unreadable) << loaded.problem;
        save_config(file, loaded.config);
        EXPECT_EQ(slurp(file), fixture);
    }
    // Completion belongs to loading: saving writes the object as given, so an empty one stays
    // "{}".
    save_config(file, json::object());
    EXPECT_EQ(slurp(file), "{}");
    // The port keeps its form: a number stays a number, a digit string stays a string.
    spill(file, ACCOUNTS_TEXT);
    auto loaded = load_config(file).config;
    EXPECT_TRUE(loaded["账户管理"]["美食组"][0]["端口"].is_number());
    EXPECT_TRUE(loaded["账户管理"]["美食组"][1]["端口"].is_string());
}

// Sections already in the file keep their places, unknown keys included, and the missing ones are
// appended as 账户管理, 发布记录, 云发布设置, 本地发布设置. That is not the order of DEFAULT_TEXT, so a completed
// "{}" differs from the defaults in its key order.
TEST_F(ConfigFileTest, MissingSectionsAreCompletedInTheirOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"{\"账户管理\": {}}", {"账户管理", "发布记录", "云发布设置", "本地发布设置"}},
        {"{}", {"账户管理", "发布记录", "云发布设置", "本地发布设置"}},
        {"{\"本地发布设置\": {\"线程数量\": \"2\"}, \"x\": 1}", {"本地发布设置", "x", "账户管理", "发布记录", "云发布设置"}},
        {"{\"云发布设置\": {}, \"账户管理\": {}}", {"云发布设置", "账户管理", "发布记录", "本地发布设置"}},
    };
    for (const Case& c : cases) {
        spill(file, c.text);
        auto loaded = load_config(file);
        ASSERT_FALSE(loaded.unreadable) << c.text;
        std::vector<std::string> keys;
        // An ordered_json object iterates in insertion order, so this list shows the order in
        // which a save would write the keys.
        for (const auto& [key, value] : loaded.config.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.order) << c.text;
        // Sections that were there stay as they were; added ones are complete and empty.
        if (loaded.config.contains("x")) EXPECT_EQ(loaded.config["本地发布设置"], json::parse("{\"线程数量\": \"2\"}"));
        // An added 云发布设置 has seven keys, one more than 本地发布设置 because of 每个任务下载. The last case
        // brings its own empty section, which must stay at 0 keys.
        EXPECT_EQ(loaded.config["云发布设置"].size(), c.text == std::string("{\"云发布设置\": {}, \"账户管理\": {}}") ? 0u : 7u);
        // Loading never writes.
        EXPECT_EQ(slurp(file), c.text);
    }
}

TEST_F(ConfigFileTest, NoFileGivesTheDefaultsAndIsNotAProblem) {
    auto loaded = load_config(file);
    EXPECT_FALSE(loaded.unreadable);
    EXPECT_EQ(loaded.config, qv::legacy::default_config());
    // The defaults exist in memory alone; loading must not create the file.
    EXPECT_FALSE(fs::exists(file));
}

// The texts fail at different depths: the first is not valid JSON, while the others parse but have
// the wrong shape at the root, in a section and in a group. All must lead to the same result:
// defaults in memory and the original bytes kept beside the file.
TEST_F(ConfigFileTest, AnUnreadableFileIsKeptAsBadBeforeTheFirstSave) {
    const std::string cases[] = {
        "{\"账户管理\": {\"组\": [",                       // cut off
        "[1, 2]",                                           // not an object
        "{\"账户管理\": []}",                               // a section of the wrong type
        "{\"账户管理\": {\"组\": {\"昵称\": \"a\"}}}",       // a group that is not a list
    };
    for (const std::string& text : cases) {
        // Clears the copy from the previous round, so the check below can be met just by a copy
        // made in this one.
        fs::remove(file.string() + ".bad");
        spill(file, text);
        // A fresh store for each text, because whether the file still has to be set aside is
        // remembered between load() and save().
        ConfigFile store(file);
        auto loaded = store.load();
        EXPECT_TRUE(loaded.unreadable) << text;
        EXPECT_FALSE(loaded.problem.empty());
        EXPECT_EQ(loaded.config, qv::legacy::default_config());
        // The return value tells whether this save set the unreadable file aside: true here, false
        // for the second save below.
        EXPECT_TRUE(store.save(loaded.config));
        EXPECT_EQ(slurp(file.string() + ".bad"), text);
        EXPECT_EQ(slurp(file), DEFAULT_TEXT);
        // Only the first save sets it aside; later ones leave the copy alone.
        spill(file.string() + ".bad", "kept");
        // The file now holds good defaults. Setting it aside again would overwrite the user's
        // original text, which the marker "kept" stands in for.
        EXPECT_FALSE(store.save(loaded.config));
        EXPECT_EQ(slurp(file.string() + ".bad"), "kept");
    }
}

TEST_F(ConfigFileTest, AByteOrderMarkIsReadAndNotWrittenBack) {
    // These three bytes are the UTF-8 byte order mark. The loader has to skip them, as the JSON
    // text starts after them, and the saved file must match the text without them.
    spill(file, "\xEF\xBB\xBF" + DEFAULT_TEXT);
    auto loaded = load_config(file);
    ASSERT_FALSE(loaded.unreadable);
    save_config(file, loaded.config);
    EXPECT_EQ(slurp(file), DEFAULT_TEXT);
}

TEST_F(ConfigFileTest, AFailedSaveLeavesTheOldFileAndThrows) {
    spill(file, ACCOUNTS_TEXT);
    // The store points into a folder that does not exist. save() must report this with an
    // exception and not create the folder, and the settings file in the other folder must keep its
    // bytes.
    ConfigFile store(dir / "no-such-folder" / "config.json");
    EXPECT_THROW(store.save(qv::legacy::default_config()), std::exception);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    EXPECT_EQ(slurp(file), ACCOUNTS_TEXT);
}

TEST_F(ConfigFileTest, AKillDuringSavesNeverLeavesADamagedFile) {
    // A child saves two large versions in turn as fast as it can; it is killed at random moments. Whatever
    // moment the kill hits, the file holds one whole version.
    json a = qv::legacy::default_config();
    json b = qv::legacy::default_config();
    for (int i = 0; i < 400; ++i) {
        // The versions differ in group name, nicknames and port type, so a file with parts of both
        // equals neither. The 400 entries make each save long enough for a kill to land in the
        // middle of it.
        a["账户管理"]["组A"].push_back({{"昵称", "甲" + std::to_string(i)}, {"端口", 9555 + i}});
        b["账户管理"]["组B"].push_back({{"昵称", "乙" + std::to_string(i)}, {"端口", std::to_string(9555 + i)}});
    }
    // Puts a whole version in place before the first child starts, so the check also holds if the
    // kill comes before any save has finished.
    save_config(file, a);
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child does not return into the test framework or run
            // TearDown() on the shared directory. With i = 0 it writes `b` first, which in round 0
            // already differs from the `a` on disk.
            for (int i = 0;; ++i) save_config(file, i % 2 ? a : b);
        }
        // Waits between 2000 and 21999 µs, about 2 to 22 ms, so that kills hit different stages of
        // a save.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Read after waitpid(), when the child is certainly gone and can no longer change the
        // file.
        const std::string text = slurp(file);
        // Compares the full text with both versions; merely parsing it would let a valid mixture
        // or an older shape pass.
        EXPECT_TRUE(text == qv::legacy::config_text(a) || text == qv::legacy::config_text(b)) << "round " << round;
    }
    for (const auto& entry : fs::directory_iterator(dir / "ini")) fs::remove(entry.path());
}
