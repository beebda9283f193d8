/*
 * Shows the account groups in a table and carries out the changes asked for by its buttons. A
 * handler passes the change to the store, turns an exception from it into a warning box and stops
 * there, or refills the table on success. `current_` and the name box move together, through
 * refresh_groups and group_changed. Changes to a group's proxy keep a fixed order: close the
 * group's browsers, save, refill the table, then run the account centre's refresh.
 */
#include "console/group_management_dialog.h"

#include <algorithm>

#include <QDateTime>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWhatsThis>

#include "console/app_constants.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "core/base/unicode_text.h"
#include "core/store/json_store.h"

namespace qv {

const QString GROUP_HELP_TEXT = QStringLiteral(
    "可在这里创建、重命名或删除分组，并绑定分组代理。\n\n"
    "分组代理会应用到该分组的全部账号，也会用于今后新建账号的首次扫码上号。\n\n"
    "如需调整账号所属分组，请返回账号中心，勾选账号后点击“修改分组”。\n\n"
    "更换或停用分组代理时，正在打开的该分组浏览器会关闭；下次进入创作者中心及执行发布时会使用新的代理设置。");

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// One width per table column, in column order; the constructor's loop reads seven entries, so a
// new column needs its width here as well.
constexpr int GROUP_COLUMN_WIDTHS[] = {112, 52, 96, 104, 140, 236, GROUP_ACTION_COLUMN_WIDTH};

// An empty id and an id that no saved proxy carries give the same answer, none. Callers therefore
// treat a binding to a proxy that no longer exists like no binding.
std::optional<ProxyEndpoint> proxy_with_id(const std::vector<ProxyEndpoint>& proxies, const std::string& id) {
    if (id.empty()) return std::nullopt;
    for (const auto& p : proxies)
        if (p.proxy_id == id) return p;
    return std::nullopt;
}

}  // namespace

// Detected values win over the stored region, which is used only when the detected one is blank.
// Region 广东 with city 深圳 gives "广东 · 深圳"; region 上海 with city 上海市 gives "上海市".
QString group_proxy_location(const ProxyEndpoint& proxy) {
    QString region = q(trim(proxy.detected_region));
    if (region.isEmpty()) region = q(trim(proxy.region));
    const QString city = q(trim(proxy.detected_city));
    QStringList parts;
    static const QStringList municipalities = {QStringLiteral("上海"), QStringLiteral("北京"), QStringLiteral("天津"),
                                               QStringLiteral("重庆")};
    // With no city known the prefix test fails, so a municipality still appears by its region.
    if (municipalities.contains(region) && city.startsWith(region))
        parts << city;
    else
        parts << region << city;
    // Drops blanks and repeats, so a place whose region and city are the same word is shown once.
    QStringList shown;
    for (const auto& p : parts)
        if (!p.isEmpty() && !shown.contains(p)) shown << p;
    return shown.isEmpty() ? QStringLiteral("尚未检测") : shown.join(QStringLiteral(" · "));
}

GroupManagementDialog::GroupManagementDialog(JsonStore& store, AccountCentreServices services, QWidget* parent,
                                             std::function<void()> refresh_accounts)
    : QDialog(parent), store_(store), services_(std::move(services)), refresh_accounts_(std::move(refresh_accounts)) {
    setWindowTitle(QStringLiteral("账号分组管理"));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    setMinimumSize(1120, 760);
    resize(1380, 860);
    // None means cancelled; an empty text that was confirmed comes back as an empty string, and
    // the store gets to judge it.
    ask_text = [this](const QString& title, const QString& label, const QString& text) -> std::optional<QString> {
        bool ok = false;
        QString answer = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &ok);
        if (!ok) return std::nullopt;
        return answer;
    };
    // The list is not editable, so the answer is one of `items` and can be turned back into its
    // index. Callers work with the index, not with the displayed text.
    ask_item = [this](const QString& title, const QString& label, const QStringList& items,
                      int current) -> std::optional<int> {
        bool ok = false;
        QString answer = QInputDialog::getItem(this, title, label, items, current, false, &ok);
        if (!ok) return std::nullopt;
        return items.indexOf(answer);
    };

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("账号分组管理"), this);
    title->setObjectName(QStringLiteral("title"));
    heading->addWidget(title);
    heading->addStretch(1);
    // Most Linux window managers draw no context-help button, so the help has a visible way in too.
    auto* help = new QToolButton(this);
    help->setText(QStringLiteral("?"));
    help->setToolTip(QStringLiteral("分组管理帮助"));
    connect(help, &QToolButton::clicked, this, &GroupManagementDialog::show_group_help);
    heading->addWidget(help);
    auto* done_button = new QPushButton(QStringLiteral("完成"), this);
    done_button->setMinimumWidth(100);
    connect(done_button, &QPushButton::clicked, this, &QDialog::accept);
    heading->addWidget(done_button);
    layout->addLayout(heading);

    auto* box = new QGroupBox(QStringLiteral("分组列表"), this);
    auto* box_layout = new QVBoxLayout(box);
    auto* create_row = new QHBoxLayout();
    create_row->addWidget(new QLabel(QStringLiteral("新分组名称"), box));
    name_edit = new QLineEdit(box);
    name_edit->setMinimumHeight(46);
    name_edit->setPlaceholderText(QStringLiteral("输入分组名称"));
    create_row->addWidget(name_edit, 1);
    auto* create = new QPushButton(QStringLiteral("＋ 新建分组"), box);
    create->setObjectName(QStringLiteral("primary"));
    connect(create, &QPushButton::clicked, this, &GroupManagementDialog::create_group);
    create_row->addWidget(create);
    box_layout->addLayout(create_row);

    group_table = readable_table(new QTableWidget(0, 7, box));
    group_table->setHorizontalHeaderLabels({QStringLiteral("账号分组名称"), QStringLiteral("账号数"),
                                            QStringLiteral("是否启用代理"), QStringLiteral("代理城市"),
                                            QStringLiteral("实际出口IP"), QStringLiteral("检测时间/有效期"),
                                            QStringLiteral("操作")});
    group_table->verticalHeader()->setMinimumSectionSize(48);
    group_table->verticalHeader()->setDefaultSectionSize(48);
    group_table->verticalHeader()->setVisible(false);
    group_table->horizontalHeader()->setMinimumHeight(44);
    group_table->setStyleSheet(QStringLiteral("QHeaderView::section{font-size:14px;padding:9px 4px;}"
                                              "QTableWidget::item{padding:2px 4px;}"));
    group_table->setFixedHeight(565);
    group_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    group_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = group_table->horizontalHeader();
    // Column 5, the check and expiry times, takes the width left over by the fixed columns. With
    // the horizontal scroll bar off, fixed columns that grow too wide would be cut off with no way
    // to reach them.
    for (int c = 0; c < 7; ++c) {
        header->setSectionResizeMode(c, c == 5 ? QHeaderView::Stretch : QHeaderView::Fixed);
        group_table->setColumnWidth(c, GROUP_COLUMN_WIDTHS[c]);
    }
    connect(group_table, &QTableWidget::cellClicked, this, &GroupManagementDialog::select_group_row);
    box_layout->addWidget(group_table);
    layout->addWidget(box, 1);

    // Comes last because it fills both the table and the name box, which must exist by then.
    refresh_groups(DEFAULT_GROUP_NAME);
}

// The title bar's help button puts Qt into its "What's this?" mode, where the next click is taken
// as a question about a widget. The mode is left at once and the help box shown instead.
bool GroupManagementDialog::event(QEvent* e) {
    if (e->type() == QEvent::EnterWhatsThisMode) {
        QWhatsThis::leaveWhatsThisMode();
        // The zero timer lets this event finish before the modal box opens. With the dialog as its
        // context, the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, this, &GroupManagementDialog::show_group_help);
        return true;
    }
    return QDialog::event(e);
}

void GroupManagementDialog::show_group_help() {
    prompter().information(this, QStringLiteral("分组管理帮助"), GROUP_HELP_TEXT);
}

// Selects `preferred`, or the current group when it is empty, and falls back to the default group
// when that name is no longer in the store, as after a deletion.
void GroupManagementDialog::refresh_groups(const QString& preferred) {
    QStringList names;
    for (const auto& g : store_.groups()) names << q(g);
    QString chosen = preferred.isEmpty() ? current_ : preferred;
    if (!names.contains(chosen)) chosen = DEFAULT_GROUP_NAME;
    current_ = chosen;
    refresh_group_table();
    name_edit->setText(current_ == DEFAULT_GROUP_NAME ? QString() : current_);
}

// Rebuilds the rows from fresh copies of the store's lists, so a caller saves first and refreshes
// afterwards. It leaves the selection in `current_` and the name box alone; refresh_groups handles
// those.
void GroupManagementDialog::refresh_group_table() {
    const auto groups = store_.groups();
    const auto accounts = store_.accounts();
    const auto proxies = store_.proxies();
    group_table->clearContents();
    group_table->setRowCount(static_cast<int>(groups.size()));
    for (int r = 0; r < static_cast<int>(groups.size()); ++r) {
        const std::string& g = groups[static_cast<std::size_t>(r)];
        const QString group = q(g);
        const auto proxy = proxy_with_id(proxies, store_.group_proxy_id(g));
        // Needs both the switch and an existing proxy: a group switched on whose proxy is gone
        // shows "否" and offers "启用代理".
        const bool enabled = proxy && store_.is_group_proxy_enabled(g);
        const auto count = std::count_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.group == g; });

        QString checked = QStringLiteral("尚未检测");
        QString expiry = QStringLiteral("—");
        if (proxy) {
            // The stored time is in seconds and Qt wants milliseconds, hence the factor 1000; 0
            // stands for never checked. The result is shown in local time.
            if (proxy->last_checked != 0)
                checked = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(proxy->last_checked * 1000))
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            // Sixteen characters keep "yyyy-MM-dd HH:mm" and cut off seconds and anything after
            // them.
            expiry = (proxy->expires_at.empty() ? QStringLiteral("接口未返回") : q(proxy->expires_at)).left(16);
        }
        const QString times = QStringLiteral("检测 ") + checked + QLatin1Char('\n') + QStringLiteral("到期 ") + expiry;
        const QStringList texts = {
            group,
            QString::number(count),
            enabled ? QStringLiteral("是") : QStringLiteral("否"),
            proxy ? group_proxy_location(*proxy) : QStringLiteral("—"),
            proxy && !proxy->last_ip.empty() ? q(proxy->last_ip) : QStringLiteral("—"),
            times,
        };
        for (int c = 0; c < texts.size(); ++c) {
            // The text of column 5 is left empty because a widget with two labels is laid over
            // that cell; text here would be drawn underneath it. The item itself is still needed
            // for the tooltip and the group name.
            auto* item = new QTableWidgetItem(c == 5 ? QString() : texts[c]);
            item->setToolTip(QString(texts[c]).replace(QLatin1Char('\n'), QStringLiteral(" / ")));
            // Each cell carries the group's name, so a click on any column can be traced to its
            // group without reading the displayed text.
            item->setData(Qt::UserRole, group);
            group_table->setItem(r, c, item);
        }
        auto* time_cell = new QWidget(group_table);
        time_cell->setStyleSheet(QStringLiteral("background:white;"));
        auto* time_layout = new QVBoxLayout(time_cell);
        // Two labels of 20 pixels plus margins of 2 above and below make 44, which fits the 48
        // pixel row. A larger font or a third line needs a higher row.
        time_layout->setContentsMargins(4, 2, 4, 2);
        time_layout->setSpacing(0);
        for (const QString& line : times.split(QLatin1Char('\n'))) {
            auto* label = new QLabel(line, time_cell);
            label->setFixedHeight(20);
            label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            label->setStyleSheet(QStringLiteral("font-size:11px;background:white;"));
            time_layout->addWidget(label);
        }
        group_table->setCellWidget(r, 5, time_cell);

        auto* actions = new QWidget(group_table);
        // The minimum widths passed for the four buttons add up to 324, and three gaps of 6 bring
        // that to 342. With the 8 taken off here, the column constant has to be at least 350 for
        // them to fit.
        actions->setFixedWidth(GROUP_ACTION_COLUMN_WIDTH - 8);
        auto* row_layout = new QHBoxLayout(actions);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(6);
        auto button = [&](const QString& text, int min_width) {
            auto* b = cell_button(text, actions, 38, min_width);
            row_layout->addWidget(b);
            return b;
        };
        auto* rename = button(QStringLiteral("修改"), 62);
        auto* bind = button(QStringLiteral("设置代理"), 100);
        auto* toggle = button(enabled ? QStringLiteral("停用代理") : QStringLiteral("启用代理"), 100);
        auto* remove = button(QStringLiteral("删除"), 62);
        remove->setObjectName(QStringLiteral("danger"));
        // Only deletion is greyed out for the default group; its rename button stays active and
        // rename_group explains the refusal.
        remove->setEnabled(group != DEFAULT_GROUP_NAME);
        // The name is captured by value, since the loop's variable is gone when the click arrives.
        // The handlers thus act on their own row's group, whichever group is current.
        connect(rename, &QPushButton::clicked, this, [this, group] { rename_group(group); });
        connect(bind, &QPushButton::clicked, this, [this, group] { bind_group_proxy(group); });
        connect(toggle, &QPushButton::clicked, this, [this, group] { toggle_group_proxy(group); });
        connect(remove, &QPushButton::clicked, this, [this, group] { delete_group(group); });
        group_table->setCellWidget(r, 6, actions);
    }
}

void GroupManagementDialog::select_group_row(int row, int column) {
    auto* item = group_table->item(row, column);
    // A cell without an item falls back to the first column, which carries the same group name.
    if (!item) item = group_table->item(row, 0);
    if (item) group_changed(item->data(Qt::UserRole).toString());
}

void GroupManagementDialog::group_changed(const QString& group) {
    if (group.isEmpty()) return;
    current_ = group;
    // The default group leaves the box empty, so its placeholder shows and the reserved name is
    // not offered as the name of a new group.
    name_edit->setText(group == DEFAULT_GROUP_NAME ? QString() : group);
}

// The name is not checked here beyond trimming: the store refuses by throwing. After a refusal the
// typed text stays in the box for correction; after success the new group becomes the current one.
void GroupManagementDialog::create_group() {
    const std::string name = trim(name_edit->text().toStdString());
    try {
        store_.add_group(name);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("无法新建分组"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_groups(q(name));
}

void GroupManagementDialog::rename_group(const QString& group_in) {
    // An empty argument means the current group; the table's buttons pass their own.
    const QString group = group_in.isEmpty() ? current_ : group_in;
    if (group == DEFAULT_GROUP_NAME) {
        prompter().information(this, QStringLiteral("不能修改"), QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    const auto answer = ask_text(QStringLiteral("修改分组名称"), QStringLiteral("新的分组名称"), group);
    if (!answer) return;
    const std::string name = trim(answer->toStdString());
    try {
        store_.rename_group(group.toStdString(), name);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("无法重命名"), QString::fromUtf8(e.what()));
        return;
    }
    // Passing the new name keeps the renamed group selected; the old one is no longer in the list
    // and would lead back to the default group.
    refresh_groups(q(name));
}

void GroupManagementDialog::delete_group(const QString& group_in) {
    const QString group = group_in.isEmpty() ? current_ : group_in;
    if (group == DEFAULT_GROUP_NAME) {
        prompter().information(this, QStringLiteral("不能删除"), QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    QString question = QStringLiteral("确定删除“%1”吗？该分组账号会移入“未分组”，账号数据不会删除。").arg(group);
    // The moved accounts take the default group's proxy; say so when that means no proxy at all.
    const auto moved = group_accounts(group);
    // Left empty when the default group's proxy is switched off. proxy_with_id then finds nothing,
    // so one test covers switched off, not bound and bound to a missing proxy.
    const std::string fallback = store_.is_group_proxy_enabled(DEFAULT_GROUP_NAME.toStdString())
                                     ? store_.group_proxy_id(DEFAULT_GROUP_NAME.toStdString())
                                     : std::string();
    if (!moved.empty() && !proxy_with_id(store_.proxies(), fallback))
        question += QStringLiteral("\n\n“未分组”没有启用代理，该分组的 %1 个账号移入后将使用本机直连。").arg(moved.size());
    // "No" is the default button, and any answer but Yes leaves the group untouched.
    if (prompter().question(this, QStringLiteral("删除分组"), question, QMessageBox::No) != QMessageBox::Yes) return;
    try {
        store_.delete_group(group.toStdString());
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("无法删除"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_groups(DEFAULT_GROUP_NAME);
}

// Returns copies, so the list stays as it was when the store changes afterwards; bind_group_proxy
// still reports its size after saving.
std::vector<Account> GroupManagementDialog::group_accounts(const QString& group) {
    std::vector<Account> out;
    for (const auto& a : store_.accounts())
        if (q(a.group) == group) out.push_back(a);
    return out;
}

// The whole list is checked before the first browser is closed, so a refusal leaves the group's
// browsers open instead of closing some of them.
bool GroupManagementDialog::close_group_browsers(const std::vector<Account>& accounts, const QString& refusal_title) {
    try {
        require_browsers_closable(services_, accounts);
    } catch (const std::exception& e) {
        prompter().warning(this, refusal_title, QString::fromUtf8(e.what()));
        return false;
    }
    for (const auto& a : accounts) services_.close_profile_chrome(a.profile_dir);
    return true;
}

void GroupManagementDialog::bind_group_proxy(const QString& group_in) {
    const QString group = group_in.isEmpty() ? current_ : group_in;
    const auto proxies = store_.proxies();
    // Entry 0 is the direct connection, so proxy i sits at entry i + 1: the third proxy, index 2,
    // is entry 3, and the choice is turned back by subtracting 1.
    QStringList items = {QStringLiteral("本机直连（不使用代理）")};
    const std::string bound = store_.group_proxy_id(group.toStdString());
    // Stays on the direct connection when nothing is bound or the bound id matches no saved proxy.
    int current = 0;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const auto& p = proxies[i];
        items << q(p.name) + QStringLiteral(" · ") + (p.region.empty() ? QStringLiteral("尚未识别地区") : q(p.region)) +
                     QStringLiteral(" · ") + q(p.display());
        if (!bound.empty() && p.proxy_id == bound) current = static_cast<int>(i) + 1;
    }
    const auto chosen = ask_item(QStringLiteral("设置“%1”分组代理").arg(group), QStringLiteral("选择代理IP"), items, current);
    if (!chosen || *chosen < 0) return;
    // Indexes the same copy of the proxies that the entries were built from, so the choice fits
    // even if the store's list changed while the box was open. An empty id stands for the direct
    // connection.
    const std::string proxy_id = *chosen == 0 ? std::string() : proxies[static_cast<std::size_t>(*chosen - 1)].proxy_id;

    const auto accounts = group_accounts(group);
    // Browsers are closed before the save, so none keeps running on the old proxy once the new one
    // is stored. If the save then fails, they stay closed and the warning is shown.
    if (!close_group_browsers(accounts, QStringLiteral("代理分配失败"))) return;
    try {
        store_.set_group_proxy(group.toStdString(), proxy_id);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("代理分配失败"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_group_table();
    if (refresh_accounts_) refresh_accounts_();
    prompter().information(this, QStringLiteral("分组代理已保存"),
                           QStringLiteral("“%1”分组的 %2 个现有账号以及今后新增账号，都会统一使用该代理设置。")
                               .arg(group)
                               .arg(accounts.size()));
}

void GroupManagementDialog::toggle_group_proxy(const QString& group) {
    const std::string g = group.toStdString();
    // Uses the same test as the table's button text, so the click does what the button says.
    // Reading the switch alone would turn it off for a group whose proxy is missing, although the
    // button reads "启用代理".
    const bool shown_enabled = proxy_with_id(store_.proxies(), store_.group_proxy_id(g)) && store_.is_group_proxy_enabled(g);
    if (!close_group_browsers(group_accounts(group), QStringLiteral("无法启用代理"))) return;
    try {
        store_.set_group_proxy_enabled(g, !shown_enabled);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("无法启用代理"), QString::fromUtf8(e.what()));
        return;
    }
    refresh_group_table();
    // The callback is optional; a dialog opened without one refreshes only its own table.
    if (refresh_accounts_) refresh_accounts_();
}

}  // namespace qv
