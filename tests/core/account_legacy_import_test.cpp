// Importing the legacy edition's accounts from small "ini/config.json" files.
#include <gtest/gtest.h>

#include "core/accounts/account_service.h"
#include "core/store/json_store.h"
#include "core/base/platform_config.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using qv::testing::error_of;

namespace qv {
namespace {

// The tests only read from this folder. place() copies a fixture into the temporary home before an
// import sees it.
const fs::path FIXTURES = fs::path(QV_SOURCE_DIR) / "tests" / "core" / "fixtures" / "legacy";

// Each test gets its own temporary home with two sides: the current store under "assets" and a
// legacy folder beside it. A test puts a config into the legacy folder, imports it through
// service_ and then reads the outcome from store_, mostly as a by_name() snapshot. Accounts put
// into the store beforehand show what an import leaves alone.
class LegacyImport : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<JsonStore>(home_.path() / "assets" / "config.json");
        // The service is built on *store_, so the store has to exist first. Accounts a test writes
        // straight to the store are therefore seen by the next import.
        service_ = std::make_unique<AccountService>(home_.path() / "console", *store_);
    }
    // The legacy program's folder holds "ini/config.json"; its profile folders are relative to it.
    fs::path place(const std::string& fixture) {
        auto target = legacy_dir() / "ini" / "config.json";
        // copy_file does not create missing parent folders, so "ini" has to be made first.
        fs::create_directories(target.parent_path());
        // Without overwrite_existing the copy would fail as soon as a test has already put a
        // config at the same path.
        fs::copy_file(FIXTURES / fixture, target, fs::copy_options::overwrite_existing);
        return target;
    }
    fs::path legacy_dir() const { return home_.path() / "旧版"; }
    // The status differs from the "登录正常" that an import gives, so an untouched record can be told
    // from one that was written over.
    Account saved(const std::string& name, const std::string& folder, int port, const std::string& id = "") {
        Account a;
        a.name = name;
        a.group = "未分组";
        a.profile_dir = folder;
        a.port = port;
        a.kuaishou_id = id;
        a.status = "登录失效";
        store_->upsert_account(a);
        return a;
    }
    // Returns a copy, so it has to be taken again after each change. Two records with one name
    // would collapse into a single entry, which the size checks would then show.
    std::map<std::string, Account> by_name() {
        std::map<std::string, Account> out;
        for (auto& a : store_->accounts()) out[a.name] = a;
        return out;
    }

    testing::TempHome home_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<AccountService> service_;
};

TEST_F(LegacyImport, ImportsNewEntriesWithFallbacksAndFreshPorts) {
    saved("已保存", (home_.path() / "别处").string(), 9555);
    saved("平台号", (home_.path() / "另一处").string(), 9556, "kid_c");
    auto config = place("mixed_groups.json");

    // The file has five entries, as the test below shows with an empty store. Two of them meet the
    // accounts saved above, which leaves 5 - 2 = 3 imports and 2 + 3 = 5 records.
    EXPECT_EQ(service_->import_legacy_accounts(config), 3);
    auto accounts = by_name();
    ASSERT_EQ(accounts.size(), 5u);
    const auto profiles = legacy_dir() / "快手账号目录";
    struct Expect {
        std::string name, group, folder, id, followers;
    };
    for (const auto& e : std::vector<Expect>{
             {"小店甲", "一组", "小店甲", "", ""},            // the section's group; "\" read as a separator
             {"小店乙", "二组", "小店乙", "kid_b", "2.5万"},  // "用户路径" when "账号目录" is empty
             {"无组", "未分组", "无组", "", ""},
         }) {
        SCOPED_TRACE(e.name);
        // operator[] on the map would silently insert an empty account for a missing name, so
        // presence is asserted first.
        ASSERT_TRUE(accounts.count(e.name));
        const auto& a = accounts[e.name];
        EXPECT_EQ(a.group, e.group);
        EXPECT_EQ(a.profile_dir, (profiles / e.folder).string());
        EXPECT_EQ(a.kuaishou_id, e.id);
        EXPECT_EQ(a.followers, e.followers);
        EXPECT_EQ(a.status, "登录正常");
    }
    // The saved accounts stay as they were: the same name, or the same platform id under another folder.
    EXPECT_EQ(accounts["已保存"].status, "登录失效");
    EXPECT_EQ(accounts["平台号"].profile_dir, (home_.path() / "另一处").string());
    // Fresh ports in file order; the legacy "端口" values (9222, "9333", 1) are ignored.
    std::vector<int> ports = {accounts["小店甲"].port, accounts["小店乙"].port, accounts["无组"].port};
    // The chain 9556 < first < second < third shows that the new ports are distinct and lie above
    // the highest port already saved.
    EXPECT_LT(9556, ports[0]);
    EXPECT_LT(ports[0], ports[1]);
    EXPECT_LT(ports[1], ports[2]);
    EXPECT_LE(ports[2], KUAISHOU_DEBUG_PORT_END);
}

// The folder identifies an account across imports, not its name, which may have changed since the
// first import.
TEST_F(LegacyImport, ReimportKeepsIdentitiesReadSince) {
    auto config = place("mixed_groups.json");
    ASSERT_EQ(service_->import_legacy_accounts(config), 5);
    auto first = by_name()["小店甲"];
    auto renamed = first;
    // Folder and port stay the same and only name and status change, so the second import can
    // recognise the entry by its folder alone.
    renamed.name = "平台昵称";
    renamed.status = "登录失效";
    store_->delete_account(first.profile_dir);
    store_->upsert_account(renamed);

    EXPECT_EQ(service_->import_legacy_accounts(config), 0);
    auto accounts = by_name();
    EXPECT_EQ(accounts.size(), 5u);
    ASSERT_TRUE(accounts.count("平台昵称"));
    EXPECT_EQ(accounts["平台昵称"].port, first.port);
    EXPECT_EQ(accounts["平台昵称"].status, "登录失效");
    // Matching by name would have brought the old label back as a sixth record.
    EXPECT_FALSE(accounts.count("小店甲"));

    // A row the account record refuses still holds its folder: no entry is merged over it.
    const auto second = accounts["小店乙"];
    auto broken = second.to_json();
    // An array where the record expects text makes the row unreadable as an account. It is pushed
    // through with_data because upsert_account takes an Account, which cannot carry such a value.
    broken["followers"] = nlohmann::ordered_json::array();
    store_->delete_account(second.profile_dir);
    store_->with_data([&](auto& data) { data["accounts"].push_back(broken); });
    EXPECT_EQ(service_->import_legacy_accounts(config), 0);
    // The row was pushed last, so finding it unchanged at the end shows both that it was not
    // replaced and that nothing was added after it.
    EXPECT_EQ(store_->data["accounts"].back(), broken);
}

TEST_F(LegacyImport, UnreadableFilesSaveNothingAndABadEntryKeepsTheEarlierOnes) {
    const auto missing = home_.path() / "没有" / "config.json";
    EXPECT_EQ(error_of([&] { service_->import_legacy_accounts(missing); }),
              "没有找到旧版账号配置：" + missing.string());
    EXPECT_NE(error_of([&] { service_->import_legacy_accounts(place("not_utf8.json")); }), "(no error)");
    // The JSON breaks off inside the list, so parsing fails.
    testing::write_bytes(legacy_dir() / "ini" / "config.json", "{\"账户管理\": [");
    EXPECT_NE(error_of([&] { service_->import_legacy_accounts(legacy_dir() / "ini" / "config.json"); }), "(no error)");
    // This is valid JSON, but the account section is an object where the import wants a list.
    testing::write_bytes(legacy_dir() / "ini" / "config.json", "{\"账户管理\": {\"组\": {}}}");
    EXPECT_NE(error_of([&] { service_->import_legacy_accounts(legacy_dir() / "ini" / "config.json"); }), "(no error)");
    EXPECT_TRUE(store_->accounts().empty());
    // A config without the account section is no error; it simply has nothing to import.
    testing::write_bytes(legacy_dir() / "ini" / "config.json", "{\"其他\": 1}");
    EXPECT_EQ(service_->import_legacy_accounts(legacy_dir() / "ini" / "config.json"), 0);

    // Entries are saved as the import goes along and are not rolled back, so the one ahead of the
    // broken entry stays although the call throws.
    EXPECT_NE(error_of([&] { service_->import_legacy_accounts(place("broken_entry.json")); }), "(no error)");
    auto accounts = by_name();
    EXPECT_EQ(accounts.size(), 1u);
    EXPECT_TRUE(accounts.count("先导入"));
}

}  // namespace
}  // namespace qv
