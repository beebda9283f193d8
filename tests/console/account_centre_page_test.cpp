// The account centre page on a real store: row texts, colours and tooltips, the selection across pages and
// filters, group moves, deletion, re-reading, and the refusals while an account has a publishing job.
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include "console/batch_group_dialog.h"
#include "console/pagination_bar.h"
#include "tests/console/account_centre_fixture.h"

namespace qv::testing {
namespace {

// Each test fills the store, through fixture() or account(), then builds the page in a window with
// open_window() and drives it through its own methods and widgets. What the page did is read back
// from the table, the store, the recorded prompts and the faked service calls. Because
// open_window() takes the ticks from the accounts stored by then, accounts have to go in before
// it. Modal dialogs and questions need their answer prepared before the call that raises them.
// row_of() and box() see only the rows of the current page.
class AccountCentrePageTest : public AccountCentreTest {
protected:
    // 20 accounts in the groups A, B and C: A behind a working proxy, B behind a failed one, C on a proxy
    // record that was deleted; mixed login states.
    void fixture() {
        ProxyEndpoint good;
        good.name = "重庆静态";
        good.protocol = "http";
        good.host = "10.0.0.1";
        good.port = 8080;
        good.region = "重庆";
        good.last_ip = "1.2.3.4";
        good.status = "连接正常";
        good.status_detail = "检测通过";
        store->upsert_proxy(good);
        ProxyEndpoint bad = good;
        // The copy carries the id of `good`; with a shared id the group bindings below could not
        // tell the two records apart.
        bad.proxy_id = new_proxy_id();
        bad.name = "失败代理";
        bad.region = "";
        bad.last_ip = "";
        bad.status = "检测失败";
        bad.status_detail = "代理服务器连接失败";
        store->upsert_proxy(bad);
        ProxyEndpoint gone = good;
        gone.proxy_id = new_proxy_id();
        gone.name = "已删除";
        store->upsert_proxy(gone);
        for (const char* g : {"A组", "B组", "C组"}) store->add_group(g);
        store->set_group_proxy("A组", good.proxy_id);
        store->set_group_proxy("B组", bad.proxy_id);
        store->set_group_proxy("C组", gone.proxy_id);
        // The record goes while the binding stays (as left by an older edition).
        store->with_data([&](JsonStore::json& d) {
            auto& list = d["proxy_profiles"];
            for (auto it = list.begin(); it != list.end(); ++it)
                if ((*it)["proxy_id"] == gone.proxy_id) {
                    // Erasing invalidates the iterator, so the loop has to leave at once.
                    list.erase(it);
                    break;
                }
        });
        const char* states[] = {"登录正常", "等待登录", "登录失效", "检测未完成"};
        // The group follows from the index and the state from the index modulo 4, and the name is
        // the index plus one. 账号1 to 账号8 are in A组, 账号9 to 账号14 in B组, the other six in C组. 账号18
        // has index 17, and 17 % 4 = 1 gives 等待登录. The logged-in ones are 账号1, 5, 9, 13 and 17,
        // which the selection tests build on.
        for (int i = 0; i < 20; ++i) {
            const std::string group = i < 8 ? "A组" : i < 14 ? "B组" : "C组";
            const std::string status = states[i % 4];
            const std::string detail = status == "登录失效" ? "创作者中心已经跳转登录页" : "";
            account("账号" + std::to_string(i + 1), group, status, detail);
        }
    }
    // Finds the row by the name in column 1. The answer is -1 for an account that is filtered out
    // or on another page, and a row number is only good until the table is filled again.
    int row_of(const QString& name) {
        auto* t = centre->account_table;
        for (int r = 0; r < t->rowCount(); ++r)
            if (t->item(r, 1) && t->item(r, 1)->text() == name) return r;
        return -1;
    }
    // The row has to be on the current page: the cast gives null where column 0 holds no check
    // box, and callers use the result directly.
    QCheckBox* box(int row) { return qobject_cast<QCheckBox*>(centre->account_table->cellWidget(row, 0)); }
    // Setting the index from code does not emit activated(), which Qt keeps for a choice made by
    // the user, so the signal is sent by hand as well.
    void show_all_rows() {
        centre->account_pagination->size_combo->setCurrentIndex(4);
        emit centre->account_pagination->size_combo->activated(4);
    }
    void filter(const QString& group) { centre->account_group->setCurrentText(group); }
};

// Checks one account per combination of login state and proxy state, then switches A组 to a direct
// connection and reads the proxy cell again.
TEST_F(AccountCentrePageTest, RowsShowStatesProxiesColoursAndTooltips) {
    fixture();
    open_window();
    auto* t = centre->account_table;
    EXPECT_EQ(t->rowCount(), 15);  // 15 a page by default
    show_all_rows();
    ASSERT_EQ(t->rowCount(), 20);

    struct Case {
        QString name, login, login_tip, login_colour, proxy, proxy_tip, proxy_colour;
    };
    // An item with no colour of its own is expected to give this null string.
    const QString none;
    // 账号9 is the first of B组, whose proxy has neither region nor last address, so the cell falls
    // back to 未识别地区 and the host. 账号18 is in C组, whose binding points to an id with no record.
    const std::vector<Case> cases = {
        {"账号1", "登录正常", "创作者中心发布页可访问", none, "重庆 · 1.2.3.4", "检测通过", none},
        {"账号2", "等待登录", "等待登录", "#e6534d", "重庆 · 1.2.3.4", "检测通过", none},
        {"账号3", "登录失效：创作者中心已经跳转登录页", "创作者中心已经跳转登录页", "#e6534d", "重庆 · 1.2.3.4", "检测通过", none},
        {"账号4", "检测未完成", "检测未完成", "#e59a23", "重庆 · 1.2.3.4", "检测通过", none},
        {"账号9", "登录正常", "创作者中心发布页可访问", none, "未识别地区 · 10.0.0.1", "代理服务器连接失败", "#e6534d"},
        {"账号18", "等待登录", "等待登录", "#e6534d", "代理已删除", "分组原代理记录已不存在", "#e6534d"},
    };
    for (const auto& c : cases) {
        const int r = row_of(c.name);
        // Stops here on a missing row, since item(-1, 5) would be null and the next lines
        // dereference it.
        ASSERT_GE(r, 0) << c.name.toStdString();
        auto* login = t->item(r, 5);
        EXPECT_EQ(login->text(), c.login) << c.name.toStdString();
        EXPECT_EQ(login->toolTip(), c.login_tip) << c.name.toStdString();
        // A default brush still reports black as its colour, so the style is asked first to tell
        // an unset colour from a chosen one.
        EXPECT_EQ(login->foreground().style() == Qt::NoBrush ? QString() : login->foreground().color().name(),
                  c.login_colour)
            << c.name.toStdString();
        auto* proxy = t->item(r, 6);
        EXPECT_EQ(proxy->text(), c.proxy) << c.name.toStdString();
        EXPECT_EQ(proxy->toolTip(), c.proxy_tip) << c.name.toStdString();
        EXPECT_EQ(proxy->foreground().style() == Qt::NoBrush ? QString() : proxy->foreground().color().name(),
                  c.proxy_colour)
            << c.name.toStdString();
    }
    // Plain columns and the row buttons.
    const int r = row_of("账号1");
    EXPECT_EQ(t->item(r, 2)->text(), "id_账号1");
    EXPECT_EQ(t->item(r, 3)->text(), "1.2万");
    EXPECT_EQ(t->item(r, 4)->text(), "A组");
    EXPECT_EQ(t->item(r, 8)->text(), QString::fromStdString((install / "账号文件夹" / "账号1").string()));
    // The buttons come back in child order, so the two indexes below rely on the order in which
    // the row adds them.
    auto buttons = t->cellWidget(r, 9)->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "进入创作者中心");
    EXPECT_EQ(buttons[1]->text(), "删除");
    EXPECT_EQ(buttons[1]->objectName(), "danger");

    // A group on direct connection.
    store->set_group_proxy("A组", "");
    centre->refresh();
    EXPECT_EQ(t->item(row_of("账号1"), 6)->text(), "本机直连");
    EXPECT_EQ(t->item(row_of("账号1"), 6)->toolTip(), "当前账号分组使用本机直连");
    // A proxy password never reaches a cell or tooltip.
    for (int row = 0; row < t->rowCount(); ++row)
        for (int c = 1; c < 9; ++c) EXPECT_FALSE(t->item(row, c)->toolTip().contains("secret"));
}

// Follows one set of ticks through a state change, paging, filtering, select-all and a deletion.
// Ticks belong to accounts and not to rows, so they must hold while their rows are not in the
// table.
TEST_F(AccountCentrePageTest, SelectionSurvivesPagesAndFiltersAndSelectAllWorksPerPage) {
    fixture();
    open_window();
    // At start every logged-in account is selected.
    std::set<std::string> expected;
    for (auto& a : store->accounts())
        if (a.status == "登录正常") expected.insert(a.name);
    std::set<std::string> selected;
    for (auto& a : centre->selected_accounts()) selected.insert(a.name);
    EXPECT_EQ(selected, expected);

    // An account that turns logged in later stays unselected.
    auto waiting = *centre->account_by_profile(QString::fromStdString((install / "账号文件夹" / "账号2").string()));
    // Only the status of the copy changes; its folder stays the same, so the store updates the
    // record instead of adding a second one.
    waiting.status = "登录正常";
    store->upsert_account(waiting);
    centre->refresh();
    EXPECT_FALSE(box(row_of("账号2"))->isChecked());

    // Tick one on page 1, go to page 2, change the filter and come back.
    box(row_of("账号2"))->click();
    centre->account_pagination->next_button->click();
    EXPECT_EQ(centre->account_pagination->current_page, 2);
    // With 15 rows a page, the second page holds 账号16 to 账号20.
    EXPECT_EQ(row_of("账号2"), -1);
    filter("C组");
    EXPECT_EQ(centre->account_pagination->current_page, 1);  // a new filter starts at page 1
    filter("全部账号");
    EXPECT_TRUE(box(row_of("账号2"))->isChecked());

    // Select-all on a page: first checks all of the page, then unchecks only that page.
    centre->toggle_all_account_checks();
    for (int r = 0; r < centre->account_table->rowCount(); ++r) EXPECT_TRUE(box(r)->isChecked());
    centre->account_pagination->next_button->click();
    // Counts the whole selection and not just page two: the 15 accounts of page one, all ticked
    // above, and 账号17, so 16.
    const auto page_two_before = centre->selected_accounts().size();
    std::set<std::string> page_two_selected;
    for (int r = 0; r < centre->account_table->rowCount(); ++r)
        if (box(r)->isChecked()) page_two_selected.insert(centre->account_table->item(r, 1)->text().toStdString());
    centre->account_pagination->previous_button->click();
    centre->toggle_all_account_checks();
    for (int r = 0; r < centre->account_table->rowCount(); ++r) EXPECT_FALSE(box(r)->isChecked());
    // Page one is now unticked, so what stays selected is exactly what was ticked on page two,
    // here 账号17 alone.
    EXPECT_EQ(centre->selected_accounts().size(), page_two_selected.size());
    EXPECT_LT(page_two_selected.size(), page_two_before);

    // A deleted account leaves the selection.
    store->delete_account((install / "账号文件夹" / "账号17").string());
    centre->refresh();
    for (auto& a : centre->selected_accounts()) EXPECT_NE(a.name, "账号17");
}

// The page's widgets are never built here, so the selection has to come from the accounts alone
// and follow the store without a table.
TEST_F(AccountCentrePageTest, AnUnshownPageKeepsTheTicksTheStartCommandsRead) {
    account("甲", "A组");
    account("乙", "A组", "未登录");
    open_window(false);
    ASSERT_FALSE(centre->built());
    auto names = [&] {
        std::set<std::string> out;
        for (auto& a : centre->selected_accounts()) out.insert(a.name);
        return out;
    };
    EXPECT_EQ(names(), std::set<std::string>{"甲"});
    // Known at the start and logged in later: not ticked by a refresh, as on a shown page; a new logged-in
    // account is ticked when the task page is shown.
    account("乙", "A组");
    account("丙", "B组");
    window->switch_page(2);
    EXPECT_FALSE(centre->built());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(names(), (std::set<std::string>{"甲", "丙"}));
}

TEST_F(AccountCentrePageTest, BatchMoveClosesEveryBrowserBeforeTheStoreMovesThem) {
    fixture();
    // At the time each browser is closed the account must still be in its old group.
    services.close_profile_chrome = [this](const std::string& dir) {
        for (auto& a : store->accounts())
            if (a.profile_dir == dir) journal.push_back("close:" + a.name + "@" + a.group);
    };
    open_window();
    // 账号1 and 账号17 are logged in and so start ticked; without clearing, the clicks below would
    // untick them.
    centre->account_selected_profiles.clear();
    centre->refresh();
    // Two on page 2, one on page 1.
    box(row_of("账号1"))->click();
    centre->account_pagination->next_button->click();
    box(row_of("账号16"))->click();
    box(row_of("账号17"))->click();

    // Has to be queued before the batch call, which blocks in the dialog's exec(); the timer then
    // fires inside that dialog's event loop.
    on_next_dialog<BatchGroupDialog>([](BatchGroupDialog* d) {
        EXPECT_EQ(d->group_combo->count(), 4);
        d->group_combo->setCurrentText("B组");
        d->accept();
    });
    centre->batch_set_account_group();
    // Sorting makes the check independent of the closing order. 账号1 comes last because '@' sorts
    // after the digits in 账号16 and 账号17.
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"close:账号16@C组", "close:账号17@C组", "close:账号1@A组"}));
    for (auto& a : centre->selected_accounts()) EXPECT_EQ(a.group, "B组") << a.name;
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back().title, "设置完成");
    EXPECT_EQ(prompts.back().text, "已将 3 个账号移动到“B组”。");

    // Nothing selected.
    centre->account_selected_profiles.clear();
    // No dialog action is queued this time, so the call has to return before it opens a dialog, or
    // the test would block in exec().
    centre->batch_set_account_group();
    EXPECT_EQ(prompts.back().title, "未选择账号");
    EXPECT_EQ(prompts.back().text, "请先勾选需要重新设置分组的账号。");
}

// Batch move, deletion and opening are tried in turn while 账号1 has a job. Each must show its own
// title and leave browsers, store and service calls untouched.
TEST_F(AccountCentrePageTest, ActionsOnAnAccountWithAJobAreRefusedNamingIt) {
    fixture();
    open_window();
    bool deleted = false;
    bool opened = false;
    centre->services().delete_account = [&](const Account&) { deleted = true; };
    centre->services().open_visual = [&](const Account&) { opened = true; };
    // The fixture's callback reads this set at each call, so changing it takes effect on a page
    // that is already open.
    busy = {"账号1"};
    const QString refusal = "【账号1】有排队中或正在运行的发布任务，不能关闭它的浏览器。请先停止该账号的任务后重试。";

    on_next_dialog<BatchGroupDialog>([](BatchGroupDialog* d) { d->accept(); });
    // The ticks are those from the start, five accounts of which only 账号1 is busy; that one is
    // enough to refuse the whole batch.
    centre->batch_set_account_group();
    EXPECT_EQ(prompts.back().title, "设置失败");
    EXPECT_EQ(prompts.back().text, refusal);
    EXPECT_TRUE(journal_copy().empty());  // no browser closed
    EXPECT_EQ(centre->account_by_profile(QString::fromStdString((install / "账号文件夹" / "账号1").string()))->group,
              "A组");

    // With Yes prepared, a deletion that does not happen is due to the job and not to a declined
    // question.
    answers = {QMessageBox::Yes};
    centre->delete_account_by_profile(QString::fromStdString((install / "账号文件夹" / "账号1").string()));
    EXPECT_EQ(prompts.back().title, "删除失败");
    EXPECT_EQ(prompts.back().text, refusal);
    EXPECT_FALSE(deleted);

    centre->open_account_by_profile(QString::fromStdString((install / "账号文件夹" / "账号1").string()));
    EXPECT_EQ(prompts.back().title, "打开失败");
    EXPECT_FALSE(opened);

    busy.clear();
    // The same call goes through once the job is gone, which shows that the job alone held it
    // back.
    centre->open_account_by_profile(QString::fromStdString((install / "账号文件夹" / "账号1").string()));
    EXPECT_TRUE(opened);
}

TEST_F(AccountCentrePageTest, DeleteAsksAndNoChangesNothing) {
    account("甲", "未分组");
    open_window();
    std::vector<std::string> deleted;
    // The fake also removes the record, because the page reads its rows from the store and the
    // empty table below depends on it.
    centre->services().delete_account = [&](const Account& a) {
        deleted.push_back(a.name);
        store->delete_account(a.profile_dir);
    };
    const QString dir = QString::fromStdString((install / "账号文件夹" / "甲").string());
    answers = {QMessageBox::No};
    centre->delete_account_by_profile(dir);
    // Just the question: after No there is no second message.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "删除账号");
    EXPECT_EQ(prompts[0].text,
              "确定删除账号“甲”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。");
    EXPECT_TRUE(deleted.empty());

    answers = {QMessageBox::Yes};
    centre->delete_account_by_profile(dir);
    EXPECT_EQ(deleted, std::vector<std::string>{"甲"});
    EXPECT_EQ(prompts.back().title, "删除完成");
    EXPECT_EQ(prompts.back().text, "账号“甲”及其浏览器分身已删除。");
    EXPECT_EQ(centre->account_table->rowCount(), 0);

    // Already gone: just a refresh, no question.
    const auto before = prompts.size();
    centre->delete_account_by_profile(dir);
    EXPECT_EQ(prompts.size(), before);

    // A failed deletion keeps the record.
    account("乙", "未分组");
    centre->refresh();
    // The exception's text is expected unchanged as the text of the error prompt.
    centre->services().delete_account = [](const Account&) { throw std::runtime_error("目录被占用"); };
    answers = {QMessageBox::Yes};
    centre->delete_account_by_profile(QString::fromStdString((install / "账号文件夹" / "乙").string()));
    EXPECT_EQ(prompts.back().kind, "critical");
    EXPECT_EQ(prompts.back().title, "删除失败");
    EXPECT_EQ(prompts.back().text, "目录被占用");
    EXPECT_EQ(centre->account_table->rowCount(), 1);
}

// Two accounts share a name, so a lookup by name could pick the wrong one. The gate holds the
// reread half-way, so that the busy state can be checked before it finishes.
TEST_F(AccountCentrePageTest, RereadFindsTheRowsAccountByFolderEvenWhenNamesRepeat) {
    auto first = account("同名", "未分组");
    auto second = first;
    second.profile_dir = (install / "账号文件夹" / "同名二").string();
    second.port = 9700;
    second.kuaishou_id = "other";
    store->upsert_account(second);
    ASSERT_EQ(store->accounts().size(), 2u);
    Gate gate;
    std::string reread_folder;
    services.reread_account = [&](const Account& a) {
        // Runs on a worker thread. The folder is written before the gate's lock is taken and read
        // after wait_entered() returns, so the gate's mutex orders the two accesses.
        reread_folder = a.profile_dir;
        gate.wait();
        Account updated = a;
        updated.followers = "3万";
        store->upsert_account(updated);
        return updated;
    };
    open_window();

    centre->reread_selected_account();
    EXPECT_EQ(prompts.back().text, "请先点击选择一个账号。");

    // Row 1 is the second account; a search by name would end at the first.
    centre->account_table->setCurrentCell(1, 1);
    centre->reread_selected_account();
    ASSERT_TRUE(gate.wait_entered(5000));
    EXPECT_EQ(reread_folder, second.profile_dir);
    EXPECT_FALSE(centre->reread_account_btn->isEnabled());
    EXPECT_EQ(centre->reread_account_btn->text(), "正在读取…");
    // Called directly because the disabled button takes no clicks; the method itself must refuse a
    // second run.
    centre->reread_selected_account();
    EXPECT_EQ(prompts.back().title, "正在读取");
    EXPECT_EQ(prompts.back().text, "已有账号正在读取信息，请稍候。");

    gate.open();
    // The result reaches the page through the event loop, so the test has to pump events instead
    // of just waiting.
    ASSERT_TRUE(pump_until([&] { return !centre->reread_running(); }));
    EXPECT_TRUE(centre->reread_account_btn->isEnabled());
    EXPECT_EQ(centre->reread_account_btn->text(), "重新读取账号信息");
    EXPECT_EQ(prompts.back().title, "读取完成");
    // The number belongs to the second account and 3万 was set by the fake, so the message shows
    // the reread record and not the old 1.2万.
    EXPECT_EQ(prompts.back().text, "快手昵称：同名\n快手号：other\n粉丝：3万");

    // A failure keeps the page and explains that nothing was reloaded.
    services.reread_account = nullptr;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a callback that returns an Account.
    centre->services().reread_account = [](const Account&) -> Account { throw std::runtime_error("没有找到页面"); };
    centre->account_table->setCurrentCell(0, 1);
    centre->reread_selected_account();
    ASSERT_TRUE(pump_until([&] { return !centre->reread_running(); }));
    EXPECT_EQ(prompts.back().title, "读取失败");
    EXPECT_EQ(prompts.back().text,
              "没有找到页面\n\n现有创作者中心页面不会被刷新或关闭。请确认页面已完全加载后再重试。");
}

TEST_F(AccountCentrePageTest, LegacyImportLooksThreeLevelsAboveTheInstallFolder) {
    std::filesystem::path asked;
    services.import_legacy_accounts = [&](const std::filesystem::path& p) {
        asked = p;
        return 2;
    };
    open_window();
    centre->import_legacy_accounts();
    // An install folder /a/b/c/install would give /a/2.Wrenfield/Mossbrook/ini/config.json.
    // Nothing has to exist there, as the fake only records the path.
    EXPECT_EQ(asked, install.parent_path().parent_path().parent_path() / "2.Wrenfield" / "Mossbrook" / "ini" /
                         "config.json");
    EXPECT_EQ(prompts.back().text, "成功导入 2 个旧版账号。已有同名账号会自动跳过。");
    centre->services().import_legacy_accounts = [](const std::filesystem::path&) -> int {
        throw std::runtime_error("旧版配置不存在");
    };
    centre->import_legacy_accounts();
    EXPECT_EQ(prompts.back().kind, "critical");
    EXPECT_EQ(prompts.back().title, "导入失败");
}

}  // namespace
}  // namespace qv::testing

// The tests create widgets, which need a QApplication that lives for the whole run, hence a main
// of its own.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
