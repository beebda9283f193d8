// Delta packages applied to a fake install folder: the good path, and one failure injected at each
// step, after which the install folder must be exactly as before and update_error.txt must say why.
#include "updater/update_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/unicode_text.h"
#include "tests/updater/delta_fixture.h"
#include "updater/update_apply_error.h"
#include "updater/update_job.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;
using Members = std::vector<std::pair<std::string, std::string>>;
using test::read_file;
using test::sha256_hex;
using test::write_file;
namespace fs = std::filesystem;

// Goes into both the manifest and the updater's options; the two have to agree unless a case
// changes one.
constexpr long long CURRENT_CODE = 1000013;

// What the updater leaves behind on purpose after a failure; everything else must be untouched.
const std::vector<std::string> LEFT_AFTER_FAILURE = {"assets/update_backup", "assets/update_error.txt",
                                                     "assets/update_cache"};

// A fake install folder plus the package that fits it. `dir` is declared before `root` because
// `root` is built from it, and its destructor removes the whole tree, so nothing inside may still
// be immutable by then.
struct Install {
    test::TempDir dir;
    fs::path root = dir.path / "install";
    std::string base_bytes = test::random_bytes(40000, 7);
    std::string patched_bytes;

    Install() {
        write_file(root / "Quorvane", "old console");
        // The console starts out executable so that the good run can show the replacement keeps
        // that right.
        fs::permissions(root / "Quorvane", static_cast<fs::perms>(0755));
        write_file(root / "lib/a.so", "old library");
        write_file(root / "data/b.bin", base_bytes);
        write_file(root / "old.txt", "to be deleted");
        write_file(root / "assets/config.json", "{\"accounts\": []}");
        write_file(root / "账号文件夹/甲/Preferences", "profile");
        patched_bytes = base_bytes;
        // Overwrites 413 of the 40,000 bytes (0, 97, … 39,964) and keeps the length, which gives
        // bsdiff two files that are mostly alike.
        for (std::size_t i = 0; i < patched_bytes.size(); i += 97) patched_bytes[i] = static_cast<char>(i);
    }

    // The package that replaces the console and a library, patches a data file, adds a file and
    // deletes one.
    std::pair<Json, Members> good_package() const {
        Json manifest = {{"format", "velmora-delta-v1"}, {"baseVersionCode", CURRENT_CODE}, {"launchPath", "Quorvane"}};
        // The cases address these entries by index: 0 is the console, 1 the library, 2 the patched
        // file and 3 the added file. An entry without "mode" takes its content from "files/" plus
        // its path; a bsdiff entry names its payload and the digest of the file it starts from.
        manifest["files"] = Json::array({
            {{"path", "Quorvane"}, {"sha256", sha256_hex("new console")}},
            {{"path", "lib/a.so"}, {"sha256", sha256_hex("new library")}},
            {{"path", "data/b.bin"},
             {"mode", "bsdiff"},
             {"payload", "patches/b.bin.patch"},
             {"baseSha256", sha256_hex(base_bytes)},
             {"sha256", sha256_hex(patched_bytes)}},
            {{"path", "new/c.txt"}, {"sha256", sha256_hex("added file")}},
        });
        manifest["delete"] = Json::array({"old.txt"});
        // The order matters to the case that erases the second member, which must be lib/a.so. The
        // manifest is not in the list yet; build() adds it.
        Members members = {{"files/Quorvane", "new console"},
                           {"files/lib/a.so", "new library"},
                           {"patches/b.bin.patch", test::debian_bsdiff(base_bytes, patched_bytes)},
                           {"files/new/c.txt", "added file"}};
        return {manifest, members};
    }

    // Takes the members by value so that the manifest can go in front without changing the
    // caller's list. A later member of the same name replaces it, because make_zip overwrites. The
    // package lies in the update cache inside the install folder.
    fs::path build(const Json& manifest, Members members) const {
        members.insert(members.begin(), {"manifest.json", manifest.dump()});
        const fs::path package = root / "assets/update_cache/delta-1000013-to-1000014.zip";
        fs::create_directories(package.parent_path());
        test::make_zip(package, members);
        return package;
    }
};

struct JobRun {
    std::vector<UpdateEvent> events;
    // Valid only once at least one event has been recorded.
    const UpdateEvent& last() const { return events.back(); }
};

// Runs the whole job with parent pid 0, so it waits for no process, and returns the events in
// order.
JobRun run_job(const fs::path& package, const fs::path& install, const UpdateJobTimings& timings = {},
               const std::function<void(const UpdateEvent&)>& observe = {}) {
    JobRun run;
    UpdaterOptions options{package, install, 0, CURRENT_CODE};
    run_update_job(
        options,
        [&](UpdateEvent event) {
            // The observer runs before the event is stored. If it throws, the event is not
            // recorded and the exception goes into the job, just as a failing receiver would
            // cause.
            if (observe) observe(event);
            run.events.push_back(std::move(event));
        },
        timings);
    return run;
}

TEST(UpdateApply, GoodPackageReplacesPatchesAddsDeletesAndCleansUp) {
    Install install;
    const auto [manifest, members] = install.good_package();
    const fs::path package = install.build(manifest, members);
    // A successful run has to clear this old backup away as well as its own.
    write_file(install.root / "assets/update_backup/1/stale", "backup of an earlier failed run");

    const JobRun run = run_job(package, install.root);

    ASSERT_EQ(run.last().kind, UpdateEvent::Kind::success) << run.last().text;
    EXPECT_EQ(run.last().text, (install.root / "Quorvane").string());
    EXPECT_EQ(read_file(install.root / "Quorvane"), "new console");
    EXPECT_EQ(fs::status(install.root / "Quorvane").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_file(install.root / "lib/a.so"), "new library");
    // A plain comparison keeps 40,000 binary bytes out of the failure message.
    EXPECT_TRUE(read_file(install.root / "data/b.bin") == install.patched_bytes);
    EXPECT_EQ(read_file(install.root / "new/c.txt"), "added file");
    EXPECT_FALSE(fs::exists(install.root / "old.txt"));
    EXPECT_EQ(read_file(install.root / "assets/config.json"), "{\"accounts\": []}");
    for (const char* gone :
         {"assets/update_cache", "assets/update_backup", "assets/.update_work", "assets/update_error.txt"}) {
        EXPECT_FALSE(fs::exists(install.root / gone)) << gone;
    }
    // Without a parent to wait for, reading the package is the first step; the steps only move forward.
    ASSERT_GE(run.events.size(), 8u);
    EXPECT_EQ(run.events[0].percent, 12);
    EXPECT_EQ(run.events[0].text, "正在读取差分更新包…");
    EXPECT_EQ(run.events[2].text, "正在生成更新文件：Quorvane");
    // The loop stops before the final success event, whose percentage is not part of the rule.
    // With 8 events it compares the first 7.
    for (std::size_t i = 1; i + 1 < run.events.size(); ++i) EXPECT_LE(run.events[i - 1].percent, run.events[i].percent);
    EXPECT_EQ(run.events[run.events.size() - 2].percent, 98);
}

TEST(UpdateApply, AnyFailureLeavesTheInstallFolderAsItWasAndSaysWhy) {
    // `inject` spoils the folder, the manifest or the member list before the package is built. The
    // two rows with a null `inject` are recognised by name in the loop instead, so renaming them
    // would turn them into ordinary successful updates.
    const struct Case {
        const char* name;
        std::function<void(Install&, Json&, Members&)> inject;
        std::string message;  // the start of update_error.txt
        UpdateJobTimings timings = {};
    } cases[] = {
        {"bad hash after patching", [](Install&, Json& m, Members&) { m["files"][2]["sha256"] = std::string(64, 'a'); },
         "更新后文件校验失败：data/b.bin"},
        {"entry without sha256", [](Install&, Json& m, Members&) { m["files"][3].erase("sha256"); },
         "更新后文件校验失败：new/c.txt"},
        {"base file changed since the package was made",
         [](Install& i, Json&, Members&) { write_file(i.root / "data/b.bin", "edited by hand"); },
         "基础文件校验失败：data/b.bin"},
        {"missing patch base", [](Install& i, Json&, Members&) { fs::remove(i.root / "data/b.bin"); },
         "缺少二进制差分基础文件：data/b.bin"},
        {"missing payload member", [](Install&, Json&, Members& z) { z.erase(z.begin() + 1); },
         "差分包缺少文件：files/lib/a.so"},
        {"unsupported mode", [](Install&, Json& m, Members&) { m["files"][1]["mode"] = "xdelta"; },
         "不支持的差分操作：xdelta"},
        {"unwritable target after two replacements",
         [](Install& i, Json&, Members&) { write_file(i.root / "new/c.txt/occupied", "a folder sits there"); },
         "filesystem error"},
        {"crash halfway through the replacements", nullptr, "std::bad_alloc"},
        {"file held busy", nullptr, "无法替换文件：", {std::chrono::seconds(60), {std::chrono::duration<double>(1.0)}}},
        {"protected state file", [](Install&, Json& m, Members&) { m["files"][1]["path"] = "ASSETS\\CONFIG.JSON"; },
         "更新清单试图覆盖用户数据：ASSETS\\CONFIG.JSON"},
        {"protected profile deleted",
         [](Install&, Json& m, Members&) { m["delete"].push_back("账号文件夹/甲/Preferences"); },
         "更新清单试图覆盖用户数据：账号文件夹/甲/Preferences"},
        {"updater's own backups", [](Install&, Json& m, Members&) { m["files"][1]["path"] = "assets/update_backup/x"; },
         "更新清单试图覆盖运行数据：assets/update_backup/x"},
        {"zip slip",
         [](Install&, Json&, Members& z) {
             // The manifest does not mention this member, so the refusal has to come from the
             // names in the archive itself.
             z.push_back({"../../escaped.txt", "outside"});
         },
         "差分包包含越界路径。"},
        {"wrong format", [](Install&, Json& m, Members&) { m["format"] = "velmora-delta-v2"; },
         "不是受支持的Velmora差分包。"},
        {"manifest with a byte-order mark",
         [](Install&, Json& m, Members& z) {
             // Added after the good manifest under the same name, so it replaces that one in the
             // zip.
             z.push_back({"manifest.json", "\xEF\xBB\xBF" + m.dump()});
         },
         "更新清单格式错误：manifest.json 不能带字节序标记。"},
        {"manifest that is not UTF-8",
         [](Install&, Json&, Members& z) {
             // The byte E1 announces a longer UTF-8 sequence, but the "n" after it cannot continue
             // one.
             z.push_back({"manifest.json", "{\"format\": \"velmora-delta-v1\", \"launchPath\": \"Quorv\xE1ne\"}"});
         },
         "更新清单格式错误：manifest.json 不是有效的 UTF-8 文本。"},
        {"wrong base code", [](Install&, Json& m, Members&) { m["baseVersionCode"] = 1000012; },
         "差分包基础版本与当前软件不一致。"},
        {"one path named twice", [](Install&, Json& m, Members&) { m["delete"].push_back("lib/a.so"); },
         "更新清单重复列出同一文件：lib/a.so"},
        {"launch program missing after the update",
         [](Install&, Json& m, Members&) { m["launchPath"] = "Harlowen.exe"; }, "更新完成后未找到主程序。"},
        {"launch program leading out of the install folder",
         [](Install& i, Json& m, Members&) {
             // The link itself lies in the install folder, so only following it shows that the
             // program is outside. It is made before the snapshot and therefore has to survive the
             // failed update.
             fs::create_symlink("/bin/sh", i.root / "run-me");
             m["launchPath"] = "run-me";
         },
         "更新清单指定的主程序不在安装目录内：run-me"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        auto [manifest, members] = install.good_package();
        if (c.inject) c.inject(install, manifest, members);
        const fs::path package = install.build(manifest, members);
        // Taken after the injection and the build, so "as before" includes the damage done on
        // purpose. Without that, the deleted or edited base file would count as a difference.
        const auto before = test::snapshot(install.root, LEFT_AFTER_FAILURE);

        std::function<void(const UpdateEvent&)> observe;
        bool crashed = false;
        const bool busy = std::string(c.name) == "file held busy";
        // The third file in the manifest is the one held, so two others come before it and the
        // rollback has something to undo. The row allows 1 second of retries to keep the test
        // short. Where the flag cannot be set, the case is skipped.
        if (busy && !test::set_immutable(install.root / "data/b.bin", true)) {
            std::cout << "immutable flag not available here; busy case not run\n";
            continue;
        }
        if (std::string(c.name) == "crash halfway through the replacements") {
            // Throws from inside the progress report for the third file, in the middle of the
            // replacements. The flag limits this to one throw, so the later report of the failure
            // gets through and is recorded.
            observe = [&crashed](const UpdateEvent& event) {
                if (!crashed && event.text == "正在备份并替换：data/b.bin") {
                    crashed = true;
                    throw std::bad_alloc();
                }
            };
        }
        const JobRun run = run_job(package, install.root, c.timings, observe);
        // Must come before the checks and before `install` is destroyed, because an immutable file
        // cannot be deleted and would leave the temporary folder behind.
        if (busy) test::set_immutable(install.root / "data/b.bin", false);

        ASSERT_EQ(run.last().kind, UpdateEvent::Kind::error);
        // Only the start is compared, since text from the system can follow it.
        EXPECT_EQ(run.last().text.rfind(c.message, 0), 0u) << run.last().text;
        // The window and the file must tell the user the same thing.
        EXPECT_EQ(read_file(install.root / "assets/update_error.txt"), run.last().text);
        // Matters for the manifest with the stray byte: its error must not carry that byte into
        // the text.
        EXPECT_TRUE(is_valid_utf8(run.last().text)) << run.last().text;
        EXPECT_EQ(test::snapshot(install.root, LEFT_AFTER_FAILURE), before);
        EXPECT_FALSE(fs::exists(install.root / "assets/.update_work"));
        EXPECT_FALSE(fs::exists(install.dir.path / "escaped.txt"));
        // The cache is outside the snapshot, so the package needs a check of its own.
        EXPECT_TRUE(fs::exists(package)) << "the package belongs to the console until an update succeeds";
    }
}

// Manifests that differ from the good one but must still apply. A base version of -1 or none at
// all fits any running version, and digests and codes may be written in the other accepted forms.
TEST(UpdateApply, ManifestVariantsThatApply) {
    const struct {
        const char* name;
        std::function<void(Json&, Members&)> shape;
    } cases[] = {
        {"any base version", [](Json& m, Members&) { m["baseVersionCode"] = -1; }},
        {"base version as text", [](Json& m, Members&) { m["baseVersionCode"] = "1000013"; }},
        {"no base version", [](Json& m, Members&) { m.erase("baseVersionCode"); }},
        {"upper-case digests",
         [](Json& m, Members&) {
             std::string digest = m["files"][0]["sha256"];
             for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             m["files"][0]["sha256"] = digest;
         }},
        {"deletions only, of a folder and of a missing file",
         [](Json& m, Members& z) {
             // With no files to write, the zip holds only the manifest. "lib" is a folder and must
             // be left alone, a missing file is no error, and "/old.txt" loses its leading slash
             // before it is deleted.
             m["files"] = Json::array();
             m["delete"] = Json::array({"lib", "not-there.txt", "/old.txt"});
             z.clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        auto [manifest, members] = install.good_package();
        c.shape(manifest, members);
        // Calls apply_update directly, without the job around it, and with no progress callback,
        // which must be allowed.
        const fs::path launch = apply_update(install.build(manifest, members), install.root, CURRENT_CODE, nullptr);
        EXPECT_EQ(launch, install.root / "Quorvane");
        EXPECT_FALSE(fs::exists(install.root / "old.txt"));
        EXPECT_TRUE(fs::exists(install.root / "lib/a.so"));
    }
}

TEST(UpdateApply, ReplaceWithRetryWaitsOutABusyTargetButNotOtherErrors) {
    test::TempDir dir;
    write_file(dir.path / "staged", "new");
    write_file(dir.path / "target", "old");
    if (!test::set_immutable(dir.path / "target", true)) GTEST_SKIP() << "immutable flag not available here";
    // Frees the target after 600 ms, well within the 5 seconds of retries, so the call has to fail
    // at first and succeed later.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        test::set_immutable(dir.path / "target", false);
    });
    replace_with_retry(dir.path / "staged", dir.path / "target", std::chrono::duration<double>(5.0));
    // Joined before the file is read, and before the thread object goes out of scope, which would
    // end the program if it were still joinable.
    release.join();
    EXPECT_EQ(read_file(dir.path / "target"), "new");

    // The first replacement moved the staged file away, so it is needed again.
    write_file(dir.path / "staged", "new");
    // A folder with something in it cannot be replaced by a file, and waiting would not help.
    write_file(dir.path / "folder/occupied", "x");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(replace_with_retry(dir.path / "staged", dir.path / "folder"), std::system_error);
    // Failing within a second shows that this error is passed on at once instead of being retried.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv
