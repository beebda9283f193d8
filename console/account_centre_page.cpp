/*
 * Fills the account table from the store and runs the operations offered on its rows and toolbar.
 * Each refresh reads the store again, brings the selection in line with it, filters, cuts out one
 * page and rebuilds the rows. Selection and row actions go by profile folder, so they survive
 * paging, filtering and equal names. Opening, deleting and moving accounts first pass the busy
 * check, then call the services; reading account information runs as a background task that ends
 * in one of two handlers. The widgets exist only after build, and before that only refresh_unbuilt
 * may be used for refreshing.
 */
#include "console/account_centre_page.h"

#include <algorithm>

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>

#include "console/add_account_dialog.h"
#include "console/app_constants.h"
#include "console/batch_group_dialog.h"
#include "console/group_management_dialog.h"
#include "console/main_window.h"
#include "console/pagination_bar.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/proxy_manager_dialog.h"
#include "core/base/app_paths.h"
#include "core/base/unicode_text.h"
#include "core/store/json_store.h"

namespace qv {

namespace {

// Both the first entry of the filter box and the value that means no filter, so every comparison
// with the box's text relies on it.
const QString ALL_ACCOUNTS = QStringLiteral("全部账号");
// Compared with the status text held in the store. It decides the colour, the tooltip and whether
// a new account starts ticked, so it must match the stored wording exactly.
const QString LOGGED_IN = QStringLiteral("登录正常");
const QString RED = QStringLiteral("#e6534d");
const QString AMBER = QStringLiteral("#e59a23");
const QString REREAD_LABEL = QStringLiteral("重新读取账号信息");

QString q(const std::string& text) { return QString::fromStdString(text); }

// A status of 检测未完成 with the detail 超时 reads 检测未完成：超时. A logged-in account shows the status alone,
// and its detail appears only in the tooltip.
QString login_text(const Account& a) {
    QString text = q(a.status);
    if (text != LOGGED_IN && !a.status_detail.empty()) text += QStringLiteral("：") + q(a.status_detail);
    return text;
}

}  // namespace

AccountCentrePage::AccountCentrePage(JsonStore& store, AccountCentreServices services, BackgroundTasks& tasks)
    : store_(store), services_(std::move(services)), tasks_(tasks) {}

QWidget* AccountCentrePage::build(PageHost& host) {
    auto* window = dynamic_cast<MainWindow*>(&host);
    // Fills the entry only when it is empty; one that is already set is kept. The names are asked
    // for at each check, so the answer follows the jobs of that moment.
    if (!services_.busy_account_names && window) {
        services_.busy_account_names = [w = window] {
            std::set<std::string> names;
            for (const auto& name : w->busy_account_names()) names.insert(name.toStdString());
            return names;
        };
    }
    // The base class creates the widgets, so it must run before the connections below. Using page_
    // as their context ends them together with the page widget.
    page_ = AccountFramePage::build(host);
    QObject::connect(account_group, &QComboBox::currentTextChanged, page_, [this] { account_filter_changed(); });
    QObject::connect(group_manager_button, &QPushButton::clicked, page_, [this] { open_group_manager(); });
    QObject::connect(toggle_all_button, &QPushButton::clicked, page_, [this] { toggle_all_account_checks(); });
    QObject::connect(batch_group_btn, &QPushButton::clicked, page_, [this] { batch_set_account_group(); });
    QObject::connect(proxy_manager_button, &QPushButton::clicked, page_, [this] { open_proxy_manager(); });
    QObject::connect(add_account_button, &QPushButton::clicked, page_, [this] { add_account(); });
    QObject::connect(import_legacy_button, &QPushButton::clicked, page_, [this] { import_legacy_accounts(); });
    QObject::connect(reread_account_btn, &QPushButton::clicked, page_, [this] { reread_selected_account(); });
    QObject::connect(account_pagination, &PaginationBar::changed, page_, [this] { refresh_account_table(); });
    return page_;
}

// Null until build has run; afterwards the window that holds the page, so that boxes and dialogs
// belong to it.
QWidget* AccountCentrePage::dialog_parent() const { return page_ ? page_->window() : nullptr; }

// An empty result means no group filter. The dialogs use it to offer the group on view first.
QString AccountCentrePage::filter_group() const {
    const QString text = account_group->currentText();
    return text == ALL_ACCOUNTS ? QString() : text;
}

// Rebuilds the filter box from the stored groups and keeps the chosen one if it still exists. With
// 甲组 chosen and then deleted, the box falls back to 全部账号.
void AccountCentrePage::refresh_accounts() {
    const auto groups = store_.groups();
    const QString remembered = account_group->currentText();
    {
        // Clearing and refilling changes the current text, which would run account_filter_changed
        // and reset the paging on every refresh. The block ends with this scope, and the table is
        // then drawn once.
        QSignalBlocker block(account_group);
        account_group->clear();
        account_group->addItem(ALL_ACCOUNTS);
        bool found = remembered == ALL_ACCOUNTS;
        for (const auto& g : groups) {
            account_group->addItem(q(g));
            found = found || q(g) == remembered;
        }
        account_group->setCurrentText(found ? remembered : ALL_ACCOUNTS);
    }
    refresh_account_table();
}

void AccountCentrePage::account_filter_changed() {
    account_pagination->reset();
    refresh_account_table();
}

// Redraws the visible page from scratch. Accounts and proxies are read once at the top, so all
// rows show the same state.
void AccountCentrePage::refresh_account_table() {
    const auto accounts = store_.accounts();
    const auto proxies = store_.proxies();
    const QString filter = account_group->currentText();
    // Gets the full list, not the filtered one, or ticks of accounts outside the filter would be
    // dropped as deleted. It comes before the rows because their boxes are set from the result.
    sync_account_selection(accounts);

    std::vector<Account> rows;
    for (const auto& a : accounts)
        if (filter == ALL_ACCOUNTS || filter.isEmpty() || q(a.group) == filter) rows.push_back(a);
    // Slicing follows filtering, so the pages are counted over the matching accounts only.
    rows = account_pagination->page_slice(rows);

    // Silences the old boxes before they are dropped, so none of them can still change the
    // selection during the rebuild.
    for (int r = 0; r < account_table->rowCount(); ++r) {
        if (auto* box = account_table->cellWidget(r, 0)) box->blockSignals(true);
    }
    account_table->clearContents();
    account_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const Account& a = rows[static_cast<std::size_t>(r)];
        const QString dir = q(a.profile_dir);

        auto* box = new QCheckBox(account_table);
        box->setChecked(account_selected_profiles.count(dir) > 0);
        box->setProperty("profile_dir", dir);
        // clicked comes from the operator's click and not from setChecked, so drawing the row does
        // not write to the selection. The folder is captured by value because the rows end with
        // this call.
        QObject::connect(box, &QCheckBox::clicked, page_, [this, dir](bool on) { account_check_changed(dir, on); });
        account_table->setCellWidget(r, 0, box);

        auto* name = read_only_item(q(a.name));
        name->setData(Qt::UserRole, dir);  // rows are keyed by folder: names need not be unique
        account_table->setItem(r, 1, name);
        account_table->setItem(r, 2, read_only_item(q(a.kuaishou_id)));
        account_table->setItem(r, 3, read_only_item(q(a.followers)));
        account_table->setItem(r, 4, read_only_item(q(a.group)));

        auto* login = read_only_item(login_text(a));
        // An unfinished check is amber, since the login may still be good; every other status
        // except a normal login is red.
        if (q(a.status) != LOGGED_IN) login->setForeground(QColor(q(a.status) == QStringLiteral("检测未完成") ? AMBER : RED));
        QString login_tip = q(a.status_detail);
        if (login_tip.isEmpty())
            login_tip = q(a.status) == LOGGED_IN ? QStringLiteral("创作者中心发布页可访问") : q(a.status);
        login->setToolTip(login_tip);
        account_table->setItem(r, 5, login);

        const std::string proxy_id = store_.effective_proxy_id(a);
        // Three outcomes follow: a record is found, an id is set but its record is gone, or there
        // is no id and the connection is direct. Testing for an empty id keeps a record without an
        // id from matching an account without a proxy.
        const auto found = std::find_if(proxies.begin(), proxies.end(),
                                        [&](const ProxyEndpoint& p) { return !proxy_id.empty() && p.proxy_id == proxy_id; });
        QString proxy_text;
        QString proxy_tip;
        bool proxy_red = false;
        if (found != proxies.end()) {
            // The address falls back from the last seen IP to the host, then to a dash. Region 上海
            // with no IP and host h1 gives 上海 · h1; with all three blank it is 未识别地区 · —.
            QString location = q(trim(found->region));
            if (location.isEmpty()) location = QStringLiteral("未识别地区");
            QString ip = q(trim(found->last_ip));
            if (ip.isEmpty()) ip = q(trim(found->host));
            if (ip.isEmpty()) ip = QStringLiteral("—");
            proxy_text = location + QStringLiteral(" · ") + ip;
            proxy_tip = q(found->status_detail);
            proxy_red = found->status == "检测失败";
        } else if (!proxy_id.empty()) {
            proxy_text = QStringLiteral("代理已删除");
            proxy_tip = QStringLiteral("分组原代理记录已不存在");
            proxy_red = true;
        } else {
            proxy_text = QStringLiteral("本机直连");
            proxy_tip = QStringLiteral("当前账号分组使用本机直连");
        }
        auto* proxy = read_only_item(proxy_text);
        proxy->setToolTip(proxy_tip);
        if (proxy_red) proxy->setForeground(QColor(RED));
        account_table->setItem(r, 6, proxy);
        account_table->setItem(r, 7, read_only_item(QString::number(a.port)));
        // toggle_all_account_checks reads the folder back from this cell, so it must stay filled
        // even while the narrow layout hides the column.
        account_table->setItem(r, 8, read_only_item(dir));

        auto* actions = new QWidget(account_table);
        actions->setMinimumWidth(ACCOUNT_ACTION_COLUMN_WIDTH - 10);
        auto* row_layout = new QHBoxLayout(actions);
        row_layout->setContentsMargins(4, 2, 4, 2);
        row_layout->setSpacing(5);
        auto* open = cell_button(QStringLiteral("进入创作者中心"), actions, 40, 172);
        auto* remove = cell_button(QStringLiteral("删除"), actions, 40, 76);
        remove->setObjectName(QStringLiteral("danger"));
        row_layout->addWidget(open);
        row_layout->addWidget(remove);
        // Both buttons are bound to the folder rather than the row number, which stands for
        // another account after paging or a refresh.
        QObject::connect(open, &QPushButton::clicked, page_, [this, dir] { open_account_by_profile(dir); });
        QObject::connect(remove, &QPushButton::clicked, page_, [this, dir] { delete_account_by_profile(dir); });
        account_table->setCellWidget(r, 9, actions);
    }
}

// Touches no widget, as none may exist yet.
void AccountCentrePage::refresh_unbuilt() { sync_account_selection(store_.accounts()); }

// An account is new when its folder was missing at the previous call. On the first call all are
// new, so every logged-in one is ticked. Later an account the operator unticked stays unticked,
// and one first seen logged out is not ticked when it logs in.
void AccountCentrePage::sync_account_selection(const std::vector<Account>& accounts) {
    std::set<QString> valid;
    for (const auto& a : accounts) valid.insert(q(a.profile_dir));
    // erase returns the next valid iterator, so the loop can go on after a removal.
    for (auto it = account_selected_profiles.begin(); it != account_selected_profiles.end();)
        it = valid.count(*it) ? std::next(it) : account_selected_profiles.erase(it);
    for (const auto& a : accounts) {
        const QString dir = q(a.profile_dir);
        if (!account_known_profiles.count(dir) && q(a.status) == LOGGED_IN) account_selected_profiles.insert(dir);
    }
    // Replaced only after the loop above has compared against the old set. A folder that
    // disappears and later returns therefore counts as new again.
    account_known_profiles = valid;
}

void AccountCentrePage::account_check_changed(const QString& profile_dir, bool checked) {
    if (checked)
        account_selected_profiles.insert(profile_dir);
    else
        account_selected_profiles.erase(profile_dir);
}

std::vector<Account> AccountCentrePage::selected_accounts() {
    std::vector<Account> out;
    for (const auto& a : store_.accounts())
        if (account_selected_profiles.count(q(a.profile_dir))) out.push_back(a);
    return out;
}

// Works on the visible page only; ticks on other pages stay as they are.
void AccountCentrePage::toggle_all_account_checks() {
    std::vector<std::pair<QCheckBox*, QString>> rows;
    for (int r = 0; r < account_table->rowCount(); ++r) {
        auto* box = qobject_cast<QCheckBox*>(account_table->cellWidget(r, 0));
        auto* folder = account_table->item(r, 8);
        if (box && folder && !folder->text().isEmpty()) rows.emplace_back(box, folder->text());
    }
    // One unticked box is enough to tick them all: with 2 of 3 ticked the first click gives 3, the
    // next gives 0.
    const bool check = rows.empty() || std::any_of(rows.begin(), rows.end(), [](auto& r) { return !r.first->isChecked(); });
    for (auto& [box, folder] : rows) {
        box->setChecked(check);
        // setChecked does not emit clicked, so the selection has to be updated here as well.
        account_check_changed(folder, check);
    }
}

// Moves every ticked account, including those that the current page or filter does not show.
void AccountCentrePage::batch_set_account_group() {
    if (account_selected_profiles.empty()) {
        prompter().information(dialog_parent(), QStringLiteral("未选择账号"),
                               QStringLiteral("请先勾选需要重新设置分组的账号。"));
        return;
    }
    QStringList groups;
    for (const auto& g : store_.groups()) groups << q(g);
    // Offers the filtered group as the starting choice, but only while the store still has it.
    const QString current = groups.contains(filter_group()) ? filter_group() : QString();
    BatchGroupDialog dialog(groups, static_cast<int>(account_selected_profiles.size()), current, dialog_parent());
    if (dialog.exec() != QDialog::Accepted) return;
    const QString group = dialog.selected_group();

    // Looked up and checked after the dialog has closed, so a job that began while it was open
    // still counts.
    const auto selected = selected_accounts();
    try {
        require_browsers_closable(services_, selected);
    } catch (const std::exception& e) {
        prompter().warning(dialog_parent(), QStringLiteral("设置失败"), QString::fromUtf8(e.what()));
        return;
    }
    // Reached only when every account passed the check, so one busy account leaves all browsers
    // open. If the store call below fails, the browsers stay closed.
    for (const auto& a : selected) services_.close_profile_chrome(a.profile_dir);
    std::set<std::string> folders;
    for (const auto& dir : account_selected_profiles) folders.insert(dir.toStdString());
    try {
        store_.set_accounts_group(folders, group.toStdString());
    } catch (const std::exception& e) {
        prompter().warning(dialog_parent(), QStringLiteral("设置失败"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_accounts();
    prompter().information(dialog_parent(), QStringLiteral("设置完成"),
                           QStringLiteral("已将 %1 个账号移动到“%2”。").arg(folders.size()).arg(group));
}

// Created on the heap, unlike the other dialogs here, because it may have to outlive this call.
void AccountCentrePage::open_proxy_manager() {
    auto* dialog = new ProxyManagerDialog(services_, store_, tasks_, dialog_parent());
    dialog->exec();
    // A check still running keeps the manager alive so its result box still appears; it goes when they end.
    dialog->release_when_idle();
    refresh_accounts();
}

void AccountCentrePage::open_group_manager() {
    // The callback lets the page behind follow changes while the dialog is still open.
    GroupManagementDialog dialog(store_, services_, dialog_parent(), [this] { refresh_accounts(); });
    dialog.exec();
    refresh_accounts();
}

void AccountCentrePage::add_account() {
    QStringList groups;
    for (const auto& g : store_.groups()) groups << q(g);
    const QString front = filter_group();
    // Moves the filtered group to the front: with B on view, A, B, C becomes B, A, C. A group
    // missing from the store is not added, because removeAll then returns 0.
    if (!front.isEmpty() && groups.removeAll(front) > 0) groups.prepend(front);
    AddAccountDialog dialog(services_, groups, tasks_, dialog_parent());
    dialog.exec();
    refresh_accounts();
}

void AccountCentrePage::import_legacy_accounts() {
    // Climbs three levels from the application folder: /x/a/b/c leads to a path under /x.
    const auto path = app_dir().parent_path().parent_path().parent_path() / "2.Wrenfield" / "Mossbrook" / "ini" /
                      "config.json";
    int count = 0;
    try {
        count = services_.import_legacy_accounts(path);
    } catch (const std::exception& e) {
        prompter().critical(dialog_parent(), QStringLiteral("导入失败"), QString::fromUtf8(e.what()));
        return;
    }
    prompter().information(dialog_parent(), QStringLiteral("导入完成"),
                           QStringLiteral("成功导入 %1 个旧版账号。已有同名账号会自动跳过。").arg(count));
    refresh_accounts();
}

// Returns a copy read from the store at this moment, or nothing when the account has gone since
// the row was drawn.
std::optional<Account> AccountCentrePage::account_by_profile(const QString& profile_dir) {
    for (const auto& a : store_.accounts())
        if (q(a.profile_dir) == profile_dir) return a;
    return std::nullopt;
}

void AccountCentrePage::open_account_by_profile(const QString& profile_dir) {
    const auto account = account_by_profile(profile_dir);
    if (!account) {
        prompter().warning(dialog_parent(), QStringLiteral("账号不存在"),
                           QStringLiteral("该账号记录已经不存在，请刷新后重试。"));
        return;
    }
    // A refusal by the busy check and a failure to open end in the same box, with the exception's
    // text as the reason.
    try {
        // Opening ends a headless browser of the profile, which may be a running job's.
        require_browsers_closable(services_, {*account});
        services_.open_visual(*account);
    } catch (const std::exception& e) {
        prompter().critical(dialog_parent(), QStringLiteral("打开失败"), QString::fromUtf8(e.what()));
    }
}

void AccountCentrePage::delete_account_by_profile(const QString& profile_dir) {
    const auto account = account_by_profile(profile_dir);
    // The record is already gone, so the row is merely out of date and a redraw is enough.
    if (!account) {
        refresh_accounts();
        return;
    }
    const QString name = q(account->name);
    const QString question = QStringLiteral("确定删除账号“%1”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。").arg(name);
    // Any answer but Yes leaves everything as it is. The busy check comes after the question, so
    // it covers jobs begun while the box was open.
    if (prompter().question(dialog_parent(), QStringLiteral("删除账号"), question, QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        require_browsers_closable(services_, {*account});
        services_.delete_account(*account);
    } catch (const std::exception& e) {
        prompter().critical(dialog_parent(), QStringLiteral("删除失败"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_accounts();
    prompter().information(dialog_parent(), QStringLiteral("删除完成"),
                           QStringLiteral("账号“%1”及其浏览器分身已删除。").arg(name));
}

void AccountCentrePage::reread_selected_account() {
    // Uses the table's current row, not the ticks. It is -1 when no row is current, which leads to
    // the hint below.
    const int row = account_table->currentRow();
    auto* item = row >= 0 ? account_table->item(row, 1) : nullptr;
    if (!item) {
        prompter().information(dialog_parent(), QStringLiteral("请选择账号"), QStringLiteral("请先点击选择一个账号。"));
        return;
    }
    const auto account = account_by_profile(item->data(Qt::UserRole).toString());
    if (!account) return;
    // Only one reading runs at a time; the flag stays set until one of the two handlers clears it.
    if (reread_running_) {
        prompter().information(dialog_parent(), QStringLiteral("正在读取"),
                               QStringLiteral("已有账号正在读取信息，请稍候。"));
        return;
    }
    reread_running_ = true;
    reread_account_btn->setEnabled(false);
    reread_account_btn->setText(QStringLiteral("正在读取…"));
    // The task gets its own copies of the function and the account, so it does not reach into the
    // page while running. With page_ as receiver, neither handler is called once the page widget
    // is gone.
    auto reread = services_.reread_account;
    start_task(tasks_, QStringLiteral("重新读取账号信息"),
               [reread, account = *account] { return QVariant::fromValue(reread(account)); }, page_,
                  [this](const QVariant& v) { account_info_read_finished(v.value<Account>()); },
                  [this](const QString& m) { account_info_read_failed(m); });
}

// The flag and button are restored and the table redrawn before the box opens, so the page is
// already up to date behind it.
void AccountCentrePage::account_info_read_finished(const Account& account) {
    reread_running_ = false;
    reread_account_btn->setEnabled(true);
    reread_account_btn->setText(REREAD_LABEL);
    refresh_accounts();
    prompter().information(dialog_parent(), QStringLiteral("读取完成"),
                           QStringLiteral("快手昵称：%1\n快手号：%2\n粉丝：%3")
                               .arg(q(account.name), q(account.kuaishou_id), q(account.followers)));
}

// Must undo the same flag and button state as the success path, or no further reading could start.
// The table is not redrawn.
void AccountCentrePage::account_info_read_failed(const QString& message) {
    reread_running_ = false;
    reread_account_btn->setEnabled(true);
    reread_account_btn->setText(REREAD_LABEL);
    prompter().warning(dialog_parent(), QStringLiteral("读取失败"),
                       message + QStringLiteral("\n\n现有创作者中心页面不会被刷新或关闭。请确认页面已完全加载后再重试。"));
}

}  // namespace qv
