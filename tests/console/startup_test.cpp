// Start-up before any window: the executable-name repair and the preparation of "assets".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include "console/startup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_temp_dir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("qv_startup_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

void set_old_mtime(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - 48h); }

class TempDir : public ::testing::Test {
protected:
    fs::path dir = make_temp_dir();
    void TearDown() override { fs::remove_all(dir); }
};

// Fake clock and a target that refuses writes with a permission error until a given moment.
struct BusyTarget {
    std::chrono::steady_clock::time_point clock{};
    std::chrono::milliseconds busy_for{0};
    std::errc error = std::errc::text_file_busy;
    int attempts = 0;
    std::vector<std::chrono::milliseconds> sleeps;

    qv::BridgeFileOps ops() {
        auto start = clock;
        qv::BridgeFileOps o = qv::BridgeFileOps::real();
        o.now = [this] { return clock; };
        o.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            clock += d;
        };
        o.replace = [this, start](const fs::path& from, const fs::path& to) {
            ++attempts;
            if (clock - start < busy_for) throw fs::filesystem_error("rename", to, std::make_error_code(error));
            fs::rename(from, to);
        };
        return o;
    }
};

}  // namespace

class BridgeRepair : public TempDir {
protected:
    // The bridge program beside an installed console holding "old".
    fs::path bridge_beside_console() {
        const fs::path bridge = dir / "HarlowenV3.0.17";
        write_file(bridge, "new");
        write_file(dir / "Quorvane", "old");
        return bridge;
    }
};

TEST_F(BridgeRepair, NamesDecideWhatHappens) {
    struct Case {
        const char* running;
        bool bridge_sibling_remains;  // "HarlowenV3.0.17" beside it afterwards
        bool canonical_written;       // "Quorvane" now holds the running file's bytes
    };
    const Case cases[] = {
        {"Quorvane", false, false},
        {"QUORVANE", false, false},
        {"quorVane", false, false},
        {"Quorvane-old", true, false},
        {"updater", true, false},
        {"HarlowenV3.0.17", true, true},
        {"harlowenv3.0.17", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path running = dir / c.running;
        write_file(running, std::string("running:") + c.running);
        if (std::string(c.running) != "HarlowenV3.0.17") write_file(dir / "HarlowenV3.0.17", "bridge");
        if (fs::path(c.running).filename() != "Quorvane") write_file(dir / "Quorvane", "old console");

        qv::repair_bridge_executable(running, qv::BridgeFileOps::real());

        EXPECT_EQ(fs::exists(dir / "HarlowenV3.0.17"), c.bridge_sibling_remains);
        EXPECT_TRUE(fs::exists(running));
        if (c.canonical_written) {
            EXPECT_EQ(read_file(dir / "Quorvane"), read_file(running));
        } else if (fs::path(c.running).filename() != "Quorvane") {
            EXPECT_EQ(read_file(dir / "Quorvane"), "old console");
        }
        EXPECT_FALSE(fs::exists(dir / "Quorvane.bridge-new"));
    }
}

TEST_F(BridgeRepair, CopyKeepsTimestampsAndModeOfTheBridge) {
    const fs::path bridge = dir / "HarlowenV3.0.17";
    write_file(bridge, "new program bytes");
    fs::permissions(bridge, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    set_old_mtime(bridge);
    write_file(dir / "Quorvane", "old");

    qv::repair_bridge_executable(bridge, qv::BridgeFileOps::real());

    EXPECT_EQ(read_file(dir / "Quorvane"), "new program bytes");
    EXPECT_EQ(mtime(dir / "Quorvane"), mtime(bridge));
    EXPECT_EQ(fs::status(dir / "Quorvane").permissions(), fs::status(bridge).permissions());
}

TEST_F(BridgeRepair, BusyTargetIsRetriedEveryQuarterSecondUntilFree) {
    const fs::path bridge = bridge_beside_console();
    BusyTarget busy;
    busy.busy_for = 600ms;

    qv::repair_bridge_executable(bridge, busy.ops());

    EXPECT_EQ(read_file(dir / "Quorvane"), "new");
    EXPECT_EQ(busy.attempts, 4);  // 0, 250, 500 ms refused; 750 ms succeeds
    for (auto d : busy.sleeps) EXPECT_EQ(d, 250ms);
}

TEST_F(BridgeRepair, TargetBusyForMoreThanTwentySecondsStopsTheStart) {
    const fs::path bridge = bridge_beside_console();
    BusyTarget busy;
    busy.busy_for = 25s;
    busy.error = std::errc::permission_denied;

    try {
        qv::repair_bridge_executable(bridge, busy.ops());
        FAIL() << "expected the start to stop";
    } catch (const qv::StartupError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("桥接升级无法更新主程序：", 0), 0u) << text;
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    }
    EXPECT_GE(busy.attempts, 80);
    EXPECT_LE(busy.attempts, 82);
    EXPECT_EQ(read_file(dir / "Quorvane"), "old");
    EXPECT_FALSE(fs::exists(dir / "Quorvane.bridge-new"));
}

TEST_F(BridgeRepair, OtherErrorsAreNotRetried) {
    const fs::path bridge = bridge_beside_console();
    BusyTarget busy;
    busy.busy_for = 25s;
    busy.error = std::errc::no_space_on_device;

    EXPECT_THROW(qv::repair_bridge_executable(bridge, busy.ops()), qv::StartupError);
    EXPECT_EQ(busy.attempts, 1);
    EXPECT_TRUE(busy.sleeps.empty());
    EXPECT_FALSE(fs::exists(dir / "Quorvane.bridge-new"));
}

using RuntimeAssets = TempDir;

TEST_F(RuntimeAssets, EmptyInstallFolderGetsAssetsAndTheUpdater) {
    const fs::path resource = dir / "resources" / "updater";
    write_file(resource, "updater v2");
    set_old_mtime(resource);

    const fs::path assets = qv::prepare_runtime_assets(dir, resource);

    EXPECT_EQ(assets, dir / "assets");
    EXPECT_TRUE(fs::is_directory(assets));
    EXPECT_EQ(read_file(assets / "updater"), "updater v2");
    EXPECT_EQ(mtime(assets / "updater"), mtime(resource));
    EXPECT_FALSE(fs::exists(assets / "updater.new"));
    EXPECT_FALSE(fs::exists(assets / "config.json"));  // nothing to copy, nothing invented
    // A second start on the same folder changes nothing.
    EXPECT_NO_THROW(qv::prepare_runtime_assets(dir, resource));
}

TEST_F(RuntimeAssets, OlderLayoutFillsOnlyWhatIsMissing) {
    write_file(dir / "数据" / "config.json", "old config");
    write_file(dir / "运行日志.txt", "old log");
    write_file(dir / "任务表格模板.xlsx", "old template");
    set_old_mtime(dir / "运行日志.txt");
    write_file(dir / "assets" / "config.json", "current config");

    qv::prepare_runtime_assets(dir, dir / "no-such-resource");

    EXPECT_EQ(read_file(dir / "assets" / "config.json"), "current config");
    EXPECT_EQ(read_file(dir / "assets" / "运行日志.txt"), "old log");
    EXPECT_EQ(mtime(dir / "assets" / "运行日志.txt"), mtime(dir / "运行日志.txt"));
    EXPECT_EQ(read_file(dir / "assets" / "任务表格模板.xlsx"), "old template");
    // The old files stay where they were.
    EXPECT_TRUE(fs::exists(dir / "数据" / "config.json"));
    EXPECT_TRUE(fs::exists(dir / "运行日志.txt"));
}

TEST_F(RuntimeAssets, OneUnreadableOldFileSkipsOnlyItsRow) {
    fs::create_directories(dir / "运行日志.txt" / "x");  // a folder where a file was expected
    write_file(dir / "任务表格模板.xlsx", "old template");

    qv::prepare_runtime_assets(dir, dir / "no-such-resource");

    EXPECT_FALSE(fs::exists(dir / "assets" / "运行日志.txt"));
    EXPECT_EQ(read_file(dir / "assets" / "任务表格模板.xlsx"), "old template");
}

TEST_F(RuntimeAssets, UpdaterIsReplacedOnlyWhenItDiffers) {
    struct Case {
        const char* name;
        const char* in_assets;  // nullptr: missing
        bool resource_exists;
        bool replaced;
    };
    const Case cases[] = {
        {"missing", nullptr, true, true},
        {"different size", "updater v1 longer", true, true},
        {"same size, one byte differs", "updater v1", true, true},
        {"identical", "updater v2", true, false},
        {"no resource copy", "updater v1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        const fs::path resource = dir / "resources" / "updater";
        if (c.resource_exists) write_file(resource, "updater v2");
        const fs::path target = dir / "assets" / "updater";
        if (c.in_assets) {
            write_file(target, c.in_assets);
            set_old_mtime(target);
        }
        write_file(dir / "assets" / "updater.new", "leftover of an earlier failed refresh");
        const auto before = c.in_assets ? mtime(target) : fs::file_time_type{};

        qv::prepare_runtime_assets(dir, resource);

        if (c.replaced) {
            EXPECT_EQ(read_file(target), "updater v2");
        } else if (c.in_assets) {
            EXPECT_EQ(read_file(target), c.in_assets);
            EXPECT_EQ(mtime(target), before);
        }
    }
}
