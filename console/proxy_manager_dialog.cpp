/*
 * Lists the stored proxies in a table and lets the operator add, edit, test and delete them. The
 * store is the source of truth: row actions look their proxy up again by id, and refresh()
 * rebuilds the table from the store. `workers` maps each running test to the proxy id it tests,
 * which locks editing and deletion of that proxy. A test runs as a background task and ends in
 * test_finished or test_failed, which drop the worker, show a box and, once release_ is set and no
 * test is left, delete the dialog.
 */
#include "console/proxy_manager_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/app_constants.h"
#include "console/background_task.h"
#include "console/prompter.h"
#include "console/proxy_editor_dialog.h"
#include "console/readable_table.h"
#include "core/store/json_store.h"

namespace qv {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString or_default(const std::string& text, const QString& fallback) { return text.empty() ? fallback : q(text); }

// Indexed by column number. The constructor reads ten entries, so this array, the header labels
// and the column count must change together.
constexpr int PROXY_COLUMN_WIDTHS[] = {120, 160, 85, 145, 145, 160, 130, 180, 100, PROXY_ACTION_COLUMN_WIDTH};

}  // namespace

QString proxy_test_summary(const ProxyTestResult& r, const std::optional<ProxyEndpoint>& stored) {
    // The region is taken from the stored record, not from the test result. Without a record, for
    // instance when the proxy is no longer stored, the line reads 未识别.
    const std::string region = stored ? stored->region : std::string();
    return QStringList{
        QStringLiteral("本机公网IP：") + or_default(r.public_ip, QStringLiteral("未返回")),
        QStringLiteral("白名单状态：") + or_default(r.whitelist_status, QStringLiteral("无需同步")),
        QStringLiteral("代理出口IP：") + q(r.exit_ip),
        QStringLiteral("识别地区：") + or_default(region, QStringLiteral("未识别")),
        QStringLiteral("连接耗时：") + QString::number(r.latency_ms) + QStringLiteral(" ms"),
        QStringLiteral("快手创作者服务平台：") + or_default(r.platform_status, QStringLiteral("可访问")),
        QStringLiteral("真实Chrome出口：") + or_default(r.chrome_status, QStringLiteral("出口一致")),
        QStringLiteral("有效期：") + or_default(r.expires_at, QStringLiteral("接口未返回")),
    }
        .join(QLatin1Char('\n'));
}

ProxyManagerDialog::ProxyManagerDialog(AccountCentreServices services, JsonStore& store, BackgroundTasks& work,
                                       QWidget* parent)
    : QDialog(parent), services_(std::move(services)), store_(store), work_(work) {
    setWindowTitle(QStringLiteral("代理IP管理"));
    setModal(true);
    setMinimumSize(1420, 720);
    resize(1660, 840);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QHBoxLayout();
    auto* heading_text = new QVBoxLayout();
    auto* title = new QLabel(QStringLiteral("代理IP管理"), this);
    title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
    heading_text->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("统一维护静态代理，再到“分组管理”中绑定账号分组"), this);
    subtitle->setStyleSheet(QStringLiteral("color:#7f899b;"));
    heading_text->addWidget(subtitle);
    heading->addLayout(heading_text, 1);
    auto* add = new QPushButton(QStringLiteral("＋ 新增代理IP"), this);
    add->setObjectName(QStringLiteral("primary"));
    connect(add, &QPushButton::clicked, this, &ProxyManagerDialog::add_proxy);
    heading->addWidget(add);
    layout->addLayout(heading);

    auto* note = new QLabel(QStringLiteral("新增时只需粘贴供应商复制的整条代理地址。软件自动解析并检测出口IP；同一代理可绑定多个"
                                           "账号分组，检测失败时不会自动改用本机直连。"),
                            this);
    note->setWordWrap(true);
    note->setMinimumHeight(78);
    note->setStyleSheet(QStringLiteral("background:#eefaf4;color:#207854;padding:12px;border-radius:8px;"));
    layout->addWidget(note);

    proxy_table = readable_table(new QTableWidget(0, 10, this));
    proxy_table->setHorizontalHeaderLabels(
        {QStringLiteral("备注名称"), QStringLiteral("代理地址"), QStringLiteral("协议"), QStringLiteral("实际出口IP"),
         QStringLiteral("城市/地区"), QStringLiteral("检测时间"), QStringLiteral("有效期"), QStringLiteral("检测状态"),
         QStringLiteral("绑定分组"), QStringLiteral("操作")});
    proxy_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    proxy_table->verticalHeader()->setVisible(false);
    for (int c = 0; c < 10; ++c) {
        proxy_table->horizontalHeader()->setSectionResizeMode(c, c == 9 ? QHeaderView::Fixed : QHeaderView::Interactive);
        proxy_table->setColumnWidth(c, PROXY_COLUMN_WIDTHS[c]);
    }
    layout->addWidget(proxy_table, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    auto* done_button = new QPushButton(QStringLiteral("完成"), this);
    connect(done_button, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(done_button);
    layout->addLayout(bottom);
    refresh();
}

void ProxyManagerDialog::refresh() {
    const auto proxies = store_.proxies();
    // `workers` is keyed by task, so one proxy id may occur in it more than once. The set folds
    // these, and a row stays locked until the last of its tests has gone.
    std::set<std::string> testing;
    for (const auto& [worker, id] : workers) testing.insert(id);
    proxy_table->clearContents();
    proxy_table->setRowCount(static_cast<int>(proxies.size()));
    for (int r = 0; r < static_cast<int>(proxies.size()); ++r) {
        const ProxyEndpoint& p = proxies[static_cast<std::size_t>(r)];
        // Zero shows as a dash instead of a date in 1970. last_checked counts seconds while Qt
        // takes milliseconds, so 60 becomes 60000.
        const QString checked =
            p.last_checked == 0 ? QStringLiteral("—")
                                : QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(p.last_checked * 1000))
                                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const auto bound = store_.groups_for_proxy(p.proxy_id);
        // The number counts all bound groups, but at most two names follow: groups A, B and C give
        // "3 个（A、B…）", A alone gives "1 个（A）", and no group gives just "0 个".
        QString groups = QString::number(bound.size()) + QStringLiteral(" 个");
        if (!bound.empty()) {
            QStringList names;
            for (std::size_t i = 0; i < bound.size() && i < 2; ++i) names << q(bound[i]);
            groups += QStringLiteral("（") + names.join(QStringLiteral("、")) +
                      (bound.size() > 2 ? QStringLiteral("…") : QString()) + QStringLiteral("）");
        }
        // The position in this list is the column number and must follow the header labels. The
        // nine texts fill columns 0 to 8; column 9 takes the button widget.
        const QStringList texts = {q(p.name),
                                   q(p.host) + QLatin1Char(':') + QString::number(p.port),
                                   q(p.protocol).toUpper(),
                                   or_default(p.last_ip, QStringLiteral("—")),
                                   or_default(p.region, QStringLiteral("—")),
                                   checked,
                                   or_default(p.expires_at, QStringLiteral("—")),
                                   q(p.display()),
                                   groups};
        for (int c = 0; c < texts.size(); ++c) proxy_table->setItem(r, c, read_only_item(texts[c]));
        // Column 7 is 检测状态. Its tooltip gives the status detail, or repeats the cell text when
        // there is none.
        auto* status = proxy_table->item(r, 7);
        status->setToolTip(or_default(p.status_detail, q(p.display())));
        // The match is on the stored status text itself, so a different wording there would lose
        // the red colour.
        if (p.status == "检测失败") status->setForeground(QColor(QStringLiteral("#e6534d")));

        auto* actions = new QWidget(proxy_table);
        actions->setMinimumWidth(260);
        auto* row_layout = new QHBoxLayout(actions);
        row_layout->setContentsMargins(4, 2, 4, 2);
        row_layout->setSpacing(6);
        // The click handlers outlive this call, while `p` refers into the local vector, so they
        // capture a copy of the id. An id also stays right when rows move, which a row number
        // would not.
        const std::string id = p.proxy_id;
        const bool under_test = testing.count(id) > 0;
        // Captures by reference, so it may be used only within this pass of the loop.
        auto button = [&](const QString& text) {
            auto* b = cell_button(text, actions, 40, 78);
            row_layout->addWidget(b);
            return b;
        };
        auto* edit = button(QStringLiteral("编辑"));
        auto* test = button(QStringLiteral("检测"));
        auto* remove = button(QStringLiteral("删除"));
        remove->setObjectName(QStringLiteral("danger"));
        // A check writes back onto the record it tested: no edit or deletion of that record meanwhile.
        edit->setEnabled(!under_test);
        remove->setEnabled(!under_test);
        if (under_test) test->setToolTip(QStringLiteral("正在检测…"));
        connect(edit, &QPushButton::clicked, this, [this, id] { edit_proxy(id); });
        connect(test, &QPushButton::clicked, this, [this, id] { test_proxy(id); });
        connect(remove, &QPushButton::clicked, this, [this, id] { delete_proxy(id); });
        proxy_table->setCellWidget(r, 9, actions);
    }
}

std::optional<ProxyEndpoint> ProxyManagerDialog::proxy_by_id(const std::string& proxy_id) {
    for (const auto& p : store_.proxies())
        if (p.proxy_id == proxy_id) return p;
    return std::nullopt;
}

void ProxyManagerDialog::add_proxy() {
    // The editor saves through the service before it accepts, so an accepted exec() only needs the
    // table reloaded.
    ProxyEditorDialog editor(services_, store_, std::nullopt, this);
    if (editor.exec() == QDialog::Accepted) refresh();
}

void ProxyManagerDialog::edit_proxy(const std::string& proxy_id) {
    const auto proxy = proxy_by_id(proxy_id);
    if (!proxy) return;
    // The disabled button reflects the last refresh; checking `workers` again also covers a call
    // that does not come from the button.
    for (const auto& [worker, id] : workers)
        if (id == proxy_id) return;
    ProxyEditorDialog editor(services_, store_, proxy, this);
    if (editor.exec() == QDialog::Accepted) refresh();
}

void ProxyManagerDialog::test_proxy(const std::string& proxy_id) {
    const auto proxy = proxy_by_id(proxy_id);
    if (!proxy) return;
    // The work gets its own copies of the test function and the record, so its closure holds no
    // pointer to the dialog.
    auto test = services_.test_proxy;
    // The worker is known only after launch; the handlers read it back from a shared slot.
    auto self = std::make_shared<BackgroundTask*>(nullptr);
    // The result handlers count on running after this method has filled the slot and the map. One
    // called from inside start_task would find a null worker and no proxy id.
    BackgroundTask* worker = start_task(
        work_, QStringLiteral("代理检测"), [test, p = *proxy] { return QVariant::fromValue(test(p)); }, this,
        [this, self](const QVariant& v) { test_finished(*self, v.value<ProxyTestResult>()); },
        [this, self](const QString& m) { test_failed(*self, m); });
    *self = worker;
    // The entry has to be in place before refresh(), which reads `workers` to disable the row's
    // edit and delete buttons.
    workers[worker] = proxy_id;
    refresh();
}

// A test can end after the dialog was closed. A hidden dialog with a parent then passes the parent
// to the box; a visible or parentless one passes itself.
QWidget* ProxyManagerDialog::box_parent() { return isVisible() || !parentWidget() ? this : parentWidget(); }

void ProxyManagerDialog::finish_worker(BackgroundTask* worker) {
    // Erasing first lets refresh() unlock the row, unless another test of the same proxy is still
    // running, and show what is now stored.
    workers.erase(worker);
    refresh();
}

void ProxyManagerDialog::test_finished(BackgroundTask* worker, const ProxyTestResult& result) {
    // The id must be taken before finish_worker erases the entry. The lookup by id comes
    // afterwards, so the summary shows the region as now stored; an unknown worker gives an empty
    // id and the count test avoids inserting an entry.
    const std::string id = workers.count(worker) ? workers[worker] : std::string();
    finish_worker(worker);
    prompter().information(box_parent(), QStringLiteral("代理检测通过"), proxy_test_summary(result, proxy_by_id(id)));
    // The box may have this dialog as its parent, so deletion is requested only after the box has
    // returned.
    if (release_ && workers.empty()) deleteLater();
}

void ProxyManagerDialog::test_failed(BackgroundTask* worker, const QString& message) {
    // The table is reloaded after a failure too, so the row is unlocked before the operator reads
    // the message.
    finish_worker(worker);
    prompter().warning(box_parent(), QStringLiteral("代理检测失败"), message);
    if (release_ && workers.empty()) deleteLater();
}

void ProxyManagerDialog::delete_proxy(const std::string& proxy_id) {
    const auto proxy = proxy_by_id(proxy_id);
    if (!proxy) return;
    for (const auto& [worker, id] : workers)
        if (id == proxy_id) return;
    QString question = QStringLiteral("确定删除“%1”吗？").arg(q(proxy->name));
    const auto bound = store_.groups_for_proxy(proxy_id);
    if (!bound.empty())
        question += QStringLiteral("\n\n该代理当前绑定 %1 个分组，删除后这些分组将恢复为本机直连。").arg(bound.size());
    // No is the default button, and any answer other than Yes leaves the proxy in place.
    if (prompter().question(this, QStringLiteral("删除代理IP"), question, QMessageBox::No) != QMessageBox::Yes) return;
    // The accounts are gathered before the deletion, because effective_proxy_id depends on
    // bindings that the deletion undoes. The second condition also takes in an account that names
    // this proxy itself while another one is in effect.
    std::vector<Account> affected;
    for (const auto& a : store_.accounts())
        if (store_.effective_proxy_id(a) == proxy_id || a.proxy_id == proxy_id) affected.push_back(a);
    try {
        // Both calls share one try in this order, so an exception from the browser check skips the
        // deletion and the proxy stays stored.
        require_browsers_closable(services_, affected);
        store_.delete_proxy(proxy_id);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("删除失败"), QString::fromUtf8(e.what()));
        return;
    }
    refresh();
}

// Replaces a direct delete for a dialog whose tests may still be running, since their handlers
// hold `this`. With no worker left the deletion is queued at once; with two, the first to end
// leaves one entry and the second one's handler queues it.
void ProxyManagerDialog::release_when_idle() {
    release_ = true;
    if (workers.empty()) deleteLater();
}

}  // namespace qv
