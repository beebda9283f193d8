// Groups, bindings, flags and the effective proxy of an account.
#include <gtest/gtest.h>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Opens a JsonStore over small hand-built state files and checks how groups, accounts and proxy
// profiles bind each other. A test assembles a document from account_row and proxy_row, store_with
// writes it and opens the store, and the checks then go through the store's methods, its data
// document or the raw file bytes. Opening the store already infers bindings from the account rows,
// so some expectations hold before any change is made. Calls within a test share one store and
// build on each other, so their order matters. The bulk setters pick accounts by profile_dir,
// which account_row makes from "/p/" and the name.
json account_row(const char* name, const char* group, const char* proxy) {
    return {{"name", name},
            {"group", group},
            {"profile_dir", std::string("/p/") + name},
            {"port", 9555},
            {"proxy_id", proxy}};
}

// The id doubles as the name, so a binding such as "P" can be read straight from an expectation.
json proxy_row(const char* id) {
    return {{"name", id}, {"protocol", "http"}, {"host", "1.2.3.4"}, {"port", 80}, {"proxy_id", id}};
}

class GroupsTest : public ::testing::Test {
protected:
    // Endpoints are process-wide, so they are put back to their defaults before each test instead
    // of keeping what an earlier one set.
    void SetUp() override { set_endpoints(Endpoints{}); }
    // A store over a file holding the given sections.
    std::unique_ptr<JsonStore> store_with(const json& sections) {
        // Overwrites the fixture's one file, so a second call in the same test starts from the new
        // sections alone.
        testing::write_bytes(file, sections.dump());
        return std::make_unique<JsonStore>(file);
    }
    // Gives "" when fn throws nothing, so a call that wrongly succeeds shows up as a mismatch with
    // the expected text.
    std::string error_of(const std::function<void()>& fn) { return testing::message_of<StoreError>(fn); }
    testing::TempDir dir;
    // Must stay below dir: members are initialised in declaration order and this path is built
    // from dir.
    std::filesystem::path file = dir.path() / "config.json";
};

TEST_F(GroupsTest, GroupListIsTrimmedOrderedAndUnique) {
    EXPECT_EQ(store_with(json::object())->groups(), Names{"未分组"});
    auto store =
        store_with({{"groups", {" A", "未分组", "B", ""}},
                    {"accounts", {account_row("x", "C ", ""), account_row("y", "", ""), account_row("z", "A", "")}}});
    // The default group moves to the front, " A" is trimmed, and "C" joins from account x's "C ".
    // The blank entry and the blank group of y add nothing, and z's "A" is already there.
    EXPECT_EQ(store->groups(), (Names{"未分组", "A", "B", "C"}));
}

// Blanks are treated differently by each call: add_group trims " A " and finds it taken, while
// set_accounts_group takes "B " literally and finds no such group.
TEST_F(GroupsTest, RefusalsChangeNothing) {
    auto store = store_with({{"groups", {"未分组", "A", "B"}},
                             {"accounts", {account_row("x", "A", "")}},
                             {"proxy_profiles", {proxy_row("P")}}});
    // Read after the store is opened, so anything written by opening it belongs to the baseline.
    const std::string before = testing::read_bytes(file);
    struct Case {
        const char* what;
        // Held as a callable so that the exception is raised inside error_of and not while the
        // table is built.
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"add blank", [&] { store->add_group("  "); }, "分组名称不能为空。"},
        {"add existing with blanks", [&] { store->add_group(" A "); }, "该分组已经存在。"},
        {"rename default", [&] { store->rename_group("未分组", "X"); }, "“未分组”是系统默认分组，不能重命名。"},
        {"rename to blank", [&] { store->rename_group("A", " "); }, "分组名称不能为空。"},
        {"rename to default", [&] { store->rename_group("A", "未分组"); }, "该分组已经存在。"},
        {"rename onto another", [&] { store->rename_group("A", "B"); }, "该分组已经存在。"},
        {"delete default", [&] { store->delete_group("未分组"); }, "“未分组”是系统默认分组，不能删除。"},
        {"bind unknown group", [&] { store->set_group_proxy("Z", "P"); }, "目标分组不存在。"},
        {"bind unknown proxy", [&] { store->set_group_proxy("A", "Q"); }, "目标代理IP不存在。"},
        {"enable empty binding", [&] { store->set_group_proxy_enabled("A", true); }, "请先为该分组设置代理IP。"},
        {"enable blank group", [&] { store->set_group_proxy_enabled(" ", false); }, "目标分组不存在。"},
        {"move to untrimmed group", [&] { store->set_accounts_group({"/p/x"}, "B "); }, "目标分组不存在。"},
        {"own unknown proxy", [&] { store->set_accounts_proxy({"/p/x"}, "Q"); }, "目标代理IP不存在。"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message) << c.what;
    EXPECT_EQ(testing::read_bytes(file), before);
}

// One store is carried through a chain of bindings, so each block starts from the state the block
// above left behind.
TEST_F(GroupsTest, BindingsDecideTheEffectiveProxy) {
    auto store = store_with({{"groups", {"未分组", "A", "Mixed"}},
                             {"accounts",
                              {account_row("a1", "A", "P"), account_row("m1", "Mixed", "P"),
                               account_row("m2", "Mixed", "Q"), account_row("u", "", "Q")}},
                             {"proxy_profiles", {proxy_row("P"), proxy_row("Q")}}});
    // Fetches the accounts again and returns a copy, so every check sees the state after the
    // latest call.
    auto account = [&](const std::string& name) {
        for (auto& a : store->accounts())
            if (a.name == name) return a;
        throw std::runtime_error("no account " + name);
    };
    // Load inferred: A bound to P (flag on), Mixed unbound (own ids count), 未分组 bound to Q.
    EXPECT_EQ(store->effective_proxy_id(account("a1")), "P");
    EXPECT_EQ(store->effective_proxy_id(account("m2")), "Q");
    // m1 carries P and m2 carries Q, so there is no single proxy to infer for the group.
    EXPECT_EQ(store->group_proxy_id("Mixed"), "");
    // A blank name is read as 未分组, whose one account u carries Q.
    EXPECT_EQ(store->group_proxy_id(" "), "Q");
    // An account whose stored group is "" finds no binding under that exact text and uses its own id.
    EXPECT_EQ(store->effective_proxy_id(account("u")), "Q");
    // Goes by bindings and not by the accounts' own ids: m1 carries P too, yet Mixed is not
    // listed.
    EXPECT_EQ(store->groups_for_proxy("P"), Names{"A"});

    store->set_group_proxy_enabled("A", false);
    // With the flag off the answer is empty, although a1 was loaded with P as its own id.
    EXPECT_EQ(store->effective_proxy_id(account("a1")), "");

    // Binding a group also writes the proxy into its accounts, so m2 goes from Q to P, and it
    // turns the flag on.
    store->set_group_proxy("Mixed", "P");
    EXPECT_EQ(account("m2").proxy_id, "P");
    EXPECT_TRUE(store->is_group_proxy_enabled("Mixed"));
    // Unbinding is the reverse: the flag goes off and the accounts' own ids are emptied.
    store->set_group_proxy("Mixed", "");
    EXPECT_FALSE(store->is_group_proxy_enabled("Mixed"));
    EXPECT_EQ(account("m1").proxy_id, "");

    // Deleting a group moves its accounts to 未分组 with 未分组's binding as their own id.
    store->set_group_proxy("A", "P");
    // A was bound to P again just before, so a1's change to Q can only come from the deletion.
    store->delete_group("A");
    EXPECT_EQ(account("a1").group, "未分组");
    EXPECT_EQ(account("a1").proxy_id, "Q");

    // After deleting the bound proxy the flag stays on while the binding is empty.
    store->set_group_proxy("Mixed", "P");
    store->delete_proxy("P");
    EXPECT_TRUE(store->groups_for_proxy("P").empty());
    EXPECT_EQ(store->effective_proxy_id(account("m1")), "");
    EXPECT_TRUE(store->is_group_proxy_enabled("Mixed"));
    EXPECT_EQ(store->proxies().size(), 1u);
}

TEST_F(GroupsTest, RenameMovesEverythingAndAddGivesAnEmptyBinding) {
    auto store = store_with({{"groups", {"未分组", "A"}},
                             {"accounts", {account_row("a1", "A", "P")}},
                             {"proxy_profiles", {proxy_row("P")}}});
    store->add_group(" 新组 ");
    // Indexing a missing key would yield null, which differs from "", so this also proves that the
    // entry was created.
    EXPECT_EQ(store->data["group_proxy_bindings"]["新组"], "");
    EXPECT_EQ(store->data["group_proxy_enabled"]["新组"], false);
    store->rename_group("A", "A");  // to itself: passes and changes nothing
    store->rename_group("A", " B ");
    // The new name takes the old one's place in the list instead of going to the end.
    EXPECT_EQ(store->data["groups"], (json{"未分组", "B", "新组"}));
    EXPECT_EQ(store->accounts()[0].group, "B");
    EXPECT_EQ(store->data["group_proxy_bindings"]["B"], "P");
    // Uses contains because indexing with "A" would itself create the key.
    EXPECT_FALSE(store->data["group_proxy_bindings"].contains("A"));
    store->rename_group("nothing", "C");  // an unknown old name changes nothing
    EXPECT_EQ(store->groups(), (Names{"未分组", "B", "新组"}));

    store->set_accounts_group({"/p/a1"}, "新组");
    // Joining a group with an empty binding takes away the P that the account brought along.
    EXPECT_EQ(store->accounts()[0].proxy_id, "");
    store->set_accounts_proxy({"/p/a1"}, "P");
    EXPECT_EQ(store->accounts()[0].proxy_id, "P");
}

TEST_F(GroupsTest, UpsertProxyReplacesByIdInPlace) {
    auto store = store_with(json::object());
    // No proxy_id is set here: two default-made endpoints must already differ in it, or the second
    // upsert would replace the first.
    ProxyEndpoint a, b;
    a.name = b.name = "same name";
    store->upsert_proxy(a);
    store->upsert_proxy(b);
    a.host = "changed";
    // a still has its id, so this replaces the first entry and leaves b second; the shared name
    // plays no part.
    store->upsert_proxy(a);
    auto stored = store->proxies();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].host, "changed");
    EXPECT_EQ(stored[1].proxy_id, b.proxy_id);
}

}  // namespace
}  // namespace qv
