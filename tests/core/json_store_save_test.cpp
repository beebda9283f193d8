// Saving under faults: a process killed at random moments while it saves, and a folder it may not write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::read_bytes;

// Two documents different enough that a torn write of one could never pass for the other.
json document_with(int marker, int rows) {
    json doc = JsonStore::default_document();
    for (int i = 0; i < rows; ++i) {
        Account a;
        a.name = "账号" + std::to_string(marker) + "-" + std::to_string(i);
        a.group = "未分组";
        a.profile_dir = "/profiles/" + std::to_string(marker) + "/" + std::to_string(i);
        a.port = 9555 + i % 400;
        a.created_at = marker;
        doc["accounts"].push_back(a.to_json());
    }
    doc["marker"] = marker;
    return doc;
}

TEST(JsonStoreSave, KilledMidSaveLeavesTheOldOrTheNewFile) {
    set_endpoints(Endpoints{});
    testing::TempDir dir;
    auto file = dir.path() / "assets" / "config.json";
    const json docs[2] = {document_with(1, 600), document_with(2, 900)};
    std::string texts[2] = {JsonStore::serialise(docs[0]), JsonStore::serialise(docs[1])};
    {
        JsonStore store(file);
        store.data = docs[0];
        store.save();
    }
    // Kill within about three saves' time, however fast or loaded this machine is, so that kills land both
    // inside saves and between them.
    auto t0 = std::chrono::steady_clock::now();
    {
        JsonStore store(file);
        for (int i = 1; i <= 4; ++i) {
            store.data = docs[i % 2];
            store.save();
        }
    }
    auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 4;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> delay_us(0, std::max<long>(1000, 3 * save_us.count()));
    int kills = 0, seen[2] = {0, 0};
    for (; kills < 220; ++kills) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            JsonStore store(file);
            (void)!::write(ready[1], "r", 1);
            for (unsigned i = 1;; ++i) {
                store.data = docs[i % 2];
                store.save();
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself";
        std::string now = read_bytes(file);
        ASSERT_TRUE(json::accept(now)) << "after kill " << kills;
        ASSERT_TRUE(now == texts[0] || now == texts[1]) << "after kill " << kills;
        ++seen[now == texts[1]];
    }
    EXPECT_GE(kills, 200);
    // Both documents were seen, so kills really landed between and during saves.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    // A leftover temporary does not stop the next save.
    JsonStore store(file);
    store.data["marker"] = 3;
    store.save();
    EXPECT_EQ(JsonStore(file).data["marker"], 3);
}

// A large file being replaced is let go by a helper after the save: none of them may stay open.
TEST(JsonStoreSave, ReplacedFilesAreAllLetGo) {
    set_endpoints(Endpoints{});
    testing::TempDir dir;
    auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    JsonStore store(dir.path() / "assets" / "config.json");
    store.data = document_with(1, 2000);
    store.save();
    const std::string text = read_bytes(dir.path() / "assets" / "config.json");
    ASSERT_GT(text.size(), 256u * 1024) << "too small to be let go later";
    const auto before = open_files();
    for (int i = 0; i < 30; ++i) store.save();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_files() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(open_files(), before);
    EXPECT_EQ(read_bytes(dir.path() / "assets" / "config.json"), text);
}

// Root writes anywhere, so the check runs in a child under an ordinary user id that owns the folder.
TEST(JsonStoreSave, ReadOnlyFolderFailsAndKeepsTheOldFile) {
    set_endpoints(Endpoints{});
    testing::TempDir dir;
    auto folder = dir.path() / "assets";
    auto file = folder / "config.json";
    {
        JsonStore store(file);
        store.add_group("旧分组");
    }
    const std::string before = read_bytes(file);
    uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(file.c_str(), user, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        std::string report;
        int code = 0;
        try {
            JsonStore store(file);
            try {
                store.add_group("新分组");
                code = 11;  // the save should have failed
            } catch (const StoreError& e) {
                report = e.what();
            }
            if (read_bytes(file) != before) code = 14;
            // The change stayed in memory and reaches the file once the folder is writable again.
            if (::chmod(folder.c_str(), 0755) != 0) code = 12;
            store.save();
        } catch (const std::exception& e) {
            report = std::string("unexpected: ") + e.what();
            code = 13;
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report.rfind("无法保存配置文件：", 0), 0u) << report;
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    auto groups = JsonStore(file).groups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), "新分组"), groups.end());
}

}  // namespace
}  // namespace qv
