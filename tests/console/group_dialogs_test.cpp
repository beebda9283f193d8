// The group manager and the group picker on a real store: the table's cells, create, rename, delete with its
// question, binding and switching a group's proxy (browsers closed first, refused for accounts with a job).
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/batch_group_dialog.h"
#include "console/group_management_dialog.h"
#include "tests/console/account_centre_fixture.h"

namespace qv::testing {
namespace {

// The tests call the manager's methods or click its row buttons, then compare the table, the
// recorded prompts and the store. Questions that would open a modal box are answered by callbacks:
// `chosen_item` and `ask_text` supply the input, `answers` the button pressed. `journal` records
// closed browsers, which shows whether and when a proxy change or a deletion closed them. The
// order matters most when a proxy is bound, since accounts must not keep a browser open across the
// change. The picker is checked on its own, without a store.
class GroupDialogsTest : public AccountCentreTest {
protected:
    ProxyEndpoint proxy(const std::string& name, const std::string& region = "", const std::string& city = "") {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = "http";
        p.host = "10.0.0." + std::to_string(store->proxies().size() + 1);
        p.port = 8080;
        p.region = region;
        p.detected_region = region;
        p.detected_city = city;
        store->upsert_proxy(p);
        return p;
    }
    std::unique_ptr<GroupManagementDialog> manager() {
        auto d = std::make_unique<GroupManagementDialog>(*store, services, nullptr, [this] { ++account_refreshes; });
        // Records what the operator would have been offered and answers with an index into the
        // list. No value means the choice was cancelled.
        d->ask_item = [this](const QString& title, const QString&, const QStringList& items, int current) {
            offered = items;
            offered_title = title;
            offered_current = current;
            return chosen_item;
        };
        return d;
    }
    // Rows are looked up by group name on each use, so a test does not depend on their order after
    // a refresh. An unknown group gives -1.
    int row_of(GroupManagementDialog& d, const QString& group) {
        for (int r = 0; r < d.group_table->rowCount(); ++r)
            if (d.group_table->item(r, 0)->text() == group) return r;
        return -1;
    }
    QString cell(GroupManagementDialog& d, const QString& group, int column) {
        return d.group_table->item(row_of(d, group), column)->text();
    }
    // The buttons of a row share one widget in column 6. Index 2 is the proxy switch and index 3
    // the delete button.
    QPushButton* action(GroupManagementDialog& d, const QString& group, int index) {
        return d.group_table->cellWidget(row_of(d, group), 6)->findChildren<QPushButton*>()[index];
    }

    int account_refreshes = 0;
    QStringList offered;
    QString offered_title;
    int offered_current = -1;
    std::optional<int> chosen_item;
};

TEST_F(GroupDialogsTest, RowsShowEachGroupsProxyAtAGlance) {
    EXPECT_EQ(group_proxy_location(ProxyEndpoint{}), "尚未检测");
    ProxyEndpoint p;
    p.detected_region = "重庆";
    p.detected_city = "重庆市";
    // The city already contains the region's name, so the region is not repeated. Guangdong and
    // Shenzhen differ below, so both are shown.
    EXPECT_EQ(group_proxy_location(p), "重庆市");
    p.detected_region = "广东";
    p.detected_city = "深圳";
    EXPECT_EQ(group_proxy_location(p), "广东 · 深圳");
    p.detected_region = "";
    p.region = "浙江";
    p.detected_city = "";
    // With nothing detected, the region entered by hand is used.
    EXPECT_EQ(group_proxy_location(p), "浙江");

    auto bound = proxy("广东线路", "广东", "深圳");
    bound.last_ip = "8.8.4.4";
    bound.last_checked = 1700000000;
    bound.expires_at = "2026-05-01 12:30:45";
    // This second upsert carries the same id, so it updates the proxy the helper stored and does
    // not add another.
    store->upsert_proxy(bound);
    store->add_group("A组");
    store->add_group("B组");
    store->set_group_proxy("A组", bound.proxy_id);
    account("甲", "A组");
    account("乙", "A组");

    auto d = manager();
    EXPECT_EQ(d->group_table->height(), 565);
    EXPECT_EQ(d->group_table->verticalHeader()->defaultSectionSize(), 48);
    EXPECT_EQ(d->group_table->cellWidget(0, 6)->width(), 364);
    // The default group comes first, although the test never added it.
    EXPECT_EQ(d->group_table->item(0, 0)->text(), "未分组");
    EXPECT_EQ(cell(*d, "A组", 1), "2");
    EXPECT_EQ(cell(*d, "A组", 2), "是");
    EXPECT_EQ(cell(*d, "A组", 3), "广东 · 深圳");
    EXPECT_EQ(cell(*d, "A组", 4), "8.8.4.4");
    // The expected text is built from the same local time conversion, so the test holds in any
    // time zone.
    const QString checked = QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-dd HH:mm");
    // The expiry is stored with seconds and shown without them: 12:30:45 becomes 12:30.
    EXPECT_EQ(d->group_table->item(row_of(*d, "A组"), 5)->toolTip(), "检测 " + checked + " / 到期 2026-05-01 12:30");
    EXPECT_EQ(action(*d, "A组", 2)->text(), "停用代理");
    EXPECT_EQ(cell(*d, "B组", 2), "否");
    EXPECT_EQ(cell(*d, "B组", 3), "—");
    EXPECT_EQ(d->group_table->item(row_of(*d, "B组"), 5)->toolTip(), "检测 尚未检测 / 到期 —");
    EXPECT_EQ(action(*d, "B组", 2)->text(), "启用代理");
    EXPECT_FALSE(action(*d, "未分组", 3)->isEnabled());
    EXPECT_EQ(action(*d, "未分组", 3)->objectName(), "danger");

    // A deleted proxy leaves its groups on direct connection, and switching on is refused.
    store->delete_proxy(bound.proxy_id);
    // The store was changed behind the dialog's back, so the table has to be reloaded before its
    // cells are compared.
    d->refresh_group_table();
    EXPECT_EQ(cell(*d, "A组", 2), "否");
    EXPECT_EQ(cell(*d, "A组", 4), "—");
    EXPECT_EQ(action(*d, "A组", 2)->text(), "启用代理");
    action(*d, "A组", 2)->click();
    EXPECT_EQ(prompts.back().title, "无法启用代理");
    EXPECT_EQ(prompts.back().text, "请先为该分组设置代理IP。");
    EXPECT_EQ(journal_copy().size(), 2u);  // the group's browsers were closed first
}

TEST_F(GroupDialogsTest, CreateRenameAndDeleteGroups) {
    auto d = manager();
    // The surrounding spaces are trimmed before the group is stored, as the next checks show.
    d->name_edit->setText("  新组 ");
    d->create_group();
    EXPECT_EQ(d->current_group(), "新组");
    EXPECT_GE(row_of(*d, "新组"), 0);
    // A clicked row fills the name field; creating it again is refused by the store.
    d->select_group_row(row_of(*d, "新组"), 1);
    EXPECT_EQ(d->name_edit->text(), "新组");
    d->create_group();
    EXPECT_EQ(prompts.back().title, "无法新建分组");
    EXPECT_EQ(prompts.back().text, "该分组已经存在。");

    // The default group is refused for both renaming and deleting, so accounts of a deleted group
    // have a place to go.
    d->rename_group("未分组");
    EXPECT_EQ(prompts.back().title, "不能修改");
    EXPECT_EQ(prompts.back().text, "“未分组”是系统默认分组。");
    d->delete_group("未分组");
    EXPECT_EQ(prompts.back().title, "不能删除");

    account("甲", "新组");
    // The callback also checks the question itself: the field starts with the old name. The spaces
    // in the answer are trimmed again.
    d->ask_text = [](const QString& title, const QString& label, const QString& text) -> std::optional<QString> {
        EXPECT_EQ(title, "修改分组名称");
        EXPECT_EQ(label, "新的分组名称");
        EXPECT_EQ(text, "新组");
        return QString(" 改名组 ");
    };
    d->rename_group("新组");
    EXPECT_EQ(d->current_group(), "改名组");
    // The account follows its group to the new name.
    EXPECT_EQ(store->accounts()[0].group, "改名组");

    // The question says the moved accounts lose their proxy when "未分组" has none.
    answers = {QMessageBox::No};
    d->delete_group("改名组");
    EXPECT_EQ(prompts.back().title, "删除分组");
    EXPECT_EQ(prompts.back().text,
              "确定删除“改名组”吗？该分组账号会移入“未分组”，账号数据不会删除。\n\n“未分组”没有启用代理，该分组的 1 "
              "个账号移入后将使用本机直连。");
    EXPECT_EQ(store->accounts()[0].group, "改名组");

    // With a proxy on "未分组" the question stays one sentence; no browser is closed.
    auto p = proxy("默认线路");
    store->set_group_proxy("未分组", p.proxy_id);
    answers = {QMessageBox::Yes};
    d->delete_group("改名组");
    EXPECT_EQ(prompts.back().text, "确定删除“改名组”吗？该分组账号会移入“未分组”，账号数据不会删除。");
    EXPECT_EQ(store->accounts()[0].group, "未分组");
    // The account takes over the proxy of the group it was moved to.
    EXPECT_EQ(store->effective_proxy_id(store->accounts()[0]), p.proxy_id);
    EXPECT_TRUE(journal_copy().empty());
    // The selected group no longer exists, so the selection falls back to the default one.
    EXPECT_EQ(d->current_group(), "未分组");
}

TEST_F(GroupDialogsTest, BindingClosesTheGroupsBrowsersFirstAndIsRefusedDuringAJob) {
    auto p = proxy("重庆线路", "重庆", "重庆市");
    store->add_group("A组");
    const auto a = account("甲", "A组");
    const auto b = account("乙", "A组");
    // This account belongs to another group, so it must not turn up in the journal.
    account("丙", "未分组");
    auto d = manager();

    chosen_item = 1;
    // Store state at the moment of each close: still without the proxy.
    services.close_profile_chrome = [&](const std::string& dir) {
        // The journal gets the account's name and its effective proxy at that moment. Nothing
        // after the colon, as in "甲:", means the browser was closed before the new proxy was
        // saved.
        for (auto& acc : store->accounts())
            if (acc.profile_dir == dir) journal.push_back(acc.name + ":" + store->effective_proxy_id(acc));
    };
    // The dialog is built again so that it is constructed with the callback just set.
    d = manager();
    d->bind_group_proxy("A组");
    EXPECT_EQ(offered_title, "设置“A组”分组代理");
    // Direct connection is entry 0 and the proxies follow, so the chosen index 1 is the proxy
    // stored above.
    EXPECT_EQ(offered, (QStringList{"本机直连（不使用代理）", "重庆线路 · 重庆 · 待检测"}));
    EXPECT_EQ(offered_current, 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"甲:", "乙:"}));
    EXPECT_EQ(store->group_proxy_id("A组"), p.proxy_id);
    EXPECT_EQ(prompts.back().title, "分组代理已保存");
    EXPECT_EQ(prompts.back().text, "“A组”分组的 2 个现有账号以及今后新增账号，都会统一使用该代理设置。");
    EXPECT_EQ(account_refreshes, 1);
    EXPECT_EQ(cell(*d, "A组", 3), "重庆市");

    // Switching off closes the browsers again, without a box.
    journal.clear();
    const auto shown = prompts.size();
    // The proxy is on at this point, so the click turns it off.
    action(*d, "A组", 2)->click();
    EXPECT_FALSE(store->is_group_proxy_enabled("A组"));
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_EQ(prompts.size(), shown);
    EXPECT_EQ(account_refreshes, 2);

    // Direct connection: the group's proxy is off and its accounts carry no proxy.
    chosen_item = 0;
    d->bind_group_proxy("A组");
    // The switch-off above kept the binding, which is why the choice starts at entry 1 and not at
    // direct connection.
    EXPECT_EQ(offered_current, 1);  // the bound proxy is preselected
    EXPECT_EQ(cell(*d, "A组", 2), "否");
    EXPECT_EQ(action(*d, "A组", 2)->text(), "启用代理");
    for (auto& acc : store->accounts()) EXPECT_TRUE(acc.proxy_id.empty()) << acc.name;

    // An account of the group with a job: refused, nothing closed, nothing saved.
    journal.clear();
    // One busy account is enough to refuse the whole group, so the browser of the idle "甲" stays
    // open too.
    busy = {"乙"};
    chosen_item = 1;
    d->bind_group_proxy("A组");
    EXPECT_EQ(prompts.back().title, "代理分配失败");
    EXPECT_EQ(prompts.back().text, "【乙】有排队中或正在运行的发布任务，不能关闭它的浏览器。请先停止该账号的任务后重试。");
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(store->group_proxy_id("A组").empty());
    action(*d, "A组", 2)->click();
    EXPECT_EQ(prompts.back().title, "无法启用代理");
    // The group has no proxy now, which gives the same title. The empty journal shows that the job
    // was the reason, because the refusal for a missing proxy comes after the browsers are closed.
    EXPECT_TRUE(journal.empty());
    (void)a;
    (void)b;

    // Cancelling the choice changes nothing.
    busy.clear();
    chosen_item = std::nullopt;
    d->bind_group_proxy("A组");
    EXPECT_TRUE(journal.empty());
}

TEST_F(GroupDialogsTest, HelpAndThePicker) {
    auto d = manager();
    d->show_group_help();
    EXPECT_EQ(prompts.back().title, "分组管理帮助");
    EXPECT_EQ(prompts.back().text, GROUP_HELP_TEXT);
    // Three blank lines separate four paragraphs.
    EXPECT_EQ(GROUP_HELP_TEXT.count("\n\n"), 3);

    BatchGroupDialog empty({}, 2);
    // An empty list still offers the default group, so there is something to confirm.
    EXPECT_EQ(empty.group_combo->count(), 1);
    EXPECT_EQ(empty.selected_group(), "未分组");
    BatchGroupDialog picker({"未分组", "A组", "B组"}, 3, "B组");
    EXPECT_EQ(picker.windowTitle(), "批量设置账号分组");
    EXPECT_EQ(picker.selected_group(), "B组");
    BatchGroupDialog unknown({"未分组", "A组"}, 3, "X组");
    // A preset group that is not in the list falls back to the default.
    EXPECT_EQ(unknown.selected_group(), "未分组");
    bool has_note = false;
    // The note is searched for by its full text among the labels, which also checks that the count
    // 3 was filled in.
    for (auto* label : picker.findChildren<QLabel*>())
        has_note = has_note || label->text() == "已选择 3 个账号。请选择目标分组，确认后这些账号会统一移动到该分组。";
    EXPECT_TRUE(has_note);
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
