/*
 * Runs the page where accounts are picked, scanned for problem works and reported on. A scan
 * starts from the button or from the idle check, both through run_violation_scan, which refuses
 * while publishing or another scan runs and otherwise hands the accounts to a worker. The worker's
 * signals come back to the page, where each finished account renews the tables and the last signal
 * sums up the run. settings_ is the working copy of the stored settings, and store_settings saves
 * it. scan_accounts_ and busy_accounts_ tell the publishing side and the scan side which accounts
 * the other one holds.
 */
#include "violations/violation_monitor_page.h"

#include <algorithm>
#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/console_context.h"
#include "console/lookup_name.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/style_sheet.h"
#include "console/thread_stop.h"
#include "core/base/app_paths.h"
#include "core/base/json_values.h"
#include "violations/engine/idle_violation_scan.h"
#include "violations/engine/violation_record_store.h"
#include "violations/violation_history_tabs.h"
#include "violations/violation_rules_tab.h"
#include "violations/violation_scan_worker.h"

namespace qv {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// This text is both the first item of the group filter and the value the filter is compared with,
// so it has to stay one constant.
const QString ALL_GROUPS = QStringLiteral("所有分组");
const QString STATE_PUBLISHING = QStringLiteral("发布任务运行中");
const QString STATE_IDLE_ON = QStringLiteral("闲时巡检已开启");
const QString STATE_FREE = QStringLiteral("空闲可巡检");

// A missing key or a value that is not an array gives an empty set, and entries that are not
// strings are skipped. Damaged settings thus lead to fewer names, not to an exception.
std::set<std::string> name_set(const ViolationSettings& settings, const char* key) {
    std::set<std::string> out;
    auto it = settings.find(key);
    if (it != settings.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.insert(v.get<std::string>());
    return out;
}

// A number with a fraction is cut to its whole part, and a number stored as text counts as absent
// and gives the fallback.
int int_setting(const ViolationSettings& s, const char* key, int fallback) {
    auto it = s.find(key);
    return it != s.end() && it->is_number() ? it->get<int>() : fallback;
}

// Only a real JSON true counts; a missing key, the number 1 or the text "true" all give false.
bool bool_setting(const ViolationSettings& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string text_setting(const ViolationSettings& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Accounts with a queued or running publishing job, as the scan threads read it: the GUI thread renews it.
struct PublishingAccounts {
    // Guards names, which the GUI thread replaces in worker_tick while scan threads look accounts
    // up in it.
    std::mutex lock;
    std::set<std::string> names;
};

// Only data and handlers are set up here; the widgets come later in build(). That is why methods
// that can run earlier test their widget pointers first.
ViolationMonitorPage::ViolationMonitorPage(ConsoleContext& context, ViolationMonitorServices services)
    : context_(context), services_(std::move(services)) {
    // A caller may supply its own clock; without one the real time is used. The due check and the
    // stored time of the last idle scan both read it through now().
    if (!services_.now) services_.now = [] { return now_seconds(); };
    record_store_ = std::make_unique<ViolationRecordStore>(assets_dir() / "violation_monitor.db");
    // The stored settings pass through merged_violation_settings once, and from then on the page
    // works on settings_ and writes it back as a whole.
    settings_ = merged_violation_settings(context_.store().violation_settings());
    // The history tabs keep a reference to the record store, so record_store_ has to be created
    // first.
    history = std::make_unique<ViolationHistoryTabs>(*record_store_, context_.store(),
                                                     [this](const QString& line) { log(line); });
    rules = std::make_unique<ViolationRulesTab>();
    rules->on_save = [this] { save_violation_rules(); };
    // A job for an account under scan waits until that account's scan ended: both would drive the same
    // browser profile and close each other's Chrome.
    if (context_.task_queue) context_.task_queue->hooks.scanning_accounts = [this] { return scanning_accounts(); };
}

ViolationMonitorPage::~ViolationMonitorPage() {
    // The hook holds this, so it is taken back before anything else; the task queue could
    // otherwise call into a page that is being destroyed.
    if (context_.task_queue) context_.task_queue->hooks.scanning_accounts = nullptr;
    if (worker_ && !stop_thread_cooperatively(worker_.get(), [w = worker_.get()] { w->stop(); })) {
        // Still running after its wait: left to the end of the process rather than destroyed while it runs.
        (void)worker_.release();
    }
}

double ViolationMonitorPage::now() const { return services_.now(); }
bool ViolationMonitorPage::publishing_busy() const { return context_.task_queue && context_.task_queue->board().busy(); }
bool ViolationMonitorPage::scan_running() const { return worker_ && worker_->isRunning(); }
// The names are handed out only while the worker runs. Names left in scan_accounts_ after a worker
// ended in some other way therefore do not hold up publishing jobs.
std::set<std::string> ViolationMonitorPage::scanning_accounts() const { return scan_running() ? scan_accounts_ : std::set<std::string>{}; }
void ViolationMonitorPage::log(const QString& line) { context_.run_log.append(line); }

// Without a colour the style sheet is emptied, which removes the colour and weight an earlier
// message had set.
void ViolationMonitorPage::set_status(const QString& text, const char* colour) {
    if (!violation_scan_status) return;
    violation_scan_status->setText(text);
    violation_scan_status->setStyleSheet(
        colour ? QStringLiteral("color:%1;font-weight:600;").arg(QString::fromLatin1(colour)) : QString());
}

// A failed save is logged and shown but not thrown on. settings_ keeps the new values, so the
// running page goes on with them and the next save tries them again.
void ViolationMonitorPage::store_settings() {
    try {
        context_.store().set_violation_settings(settings_);
    } catch (const std::exception& e) {
        log(QStringLiteral("违规监控：保存巡检设置失败：") + QString::fromUtf8(e.what()));
        prompter().warning(page_, QStringLiteral("保存失败"), QString::fromUtf8(e.what()));
    }
}

QWidget* ViolationMonitorPage::build(PageHost& host) {
    auto [page, layout] = host.page_container();
    page_ = page;

    auto* banner = card_frame(page);
    auto* banner_layout = new QHBoxLayout(banner);
    auto* title = new QLabel(QStringLiteral("<b style='font-size:20px'>短视频违规监控</b><br><span style='color:#8c95a6'>"
                                            "账号空闲时排查异常作品，先记录证据，再按规则复核或处置。</span>"),
                             banner);
    title->setWordWrap(true);
    banner_layout->addWidget(title, 1);
    auto* badge = new QLabel(QStringLiteral("真实巡检 · 记录永久保留"), banner);
    badge->setStyleSheet(QStringLiteral("font-weight:600;color:#d97706;background:#fff7e6;border:1px solid #ffe0a3;"
                                        "border-radius:12px;padding:4px 12px;"));
    banner_layout->addWidget(badge);
    layout->addWidget(banner);

    auto* notice = new QLabel(QStringLiteral("✓ 巡检会读取所选账号的作品状态；命中“自动删除”规则时，会在限额和激增保护内先留证再处置。"),
                              page);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral(
        "color:#16794d;background:#eefbf5;border:1px solid #c9efdd;border-radius:9px;padding:8px 12px;"));
    layout->addWidget(notice);

    // The order of the tabs matters: the "查看清理规则" button opens the rules tab by its index, 4. A
    // tab added ahead of it needs that number changed.
    violation_tabs = with_spec_name(new QTabWidget(page), "violation_tabs");
    violation_tabs->addTab(build_accounts_tab(violation_tabs), QStringLiteral("监控账号"));
    violation_tabs->addTab(history->build_overview_tab(violation_tabs), QStringLiteral("风险总览"));
    violation_tabs->addTab(history->build_records_tab(violation_tabs), QStringLiteral("违规记录"));
    violation_tabs->addTab(history->build_risk_tab(violation_tabs), QStringLiteral("账号风险"));
    violation_tabs->addTab(rules->build(violation_tabs, settings_), QStringLiteral("清理规则"));
    layout->addWidget(violation_tabs, 1);
    return page;
}

// Creates the controls, gives them their stored values, connects the handlers and fills the table
// last. The table needs both the group filter and the idle box to exist, because the filling reads
// them.
QWidget* ViolationMonitorPage::build_accounts_tab(QWidget* parent) {
    auto* tab = new QWidget(parent);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(12, 14, 12, 12);

    auto* controls = new QHBoxLayout();
    controls->addWidget(new QLabel(QStringLiteral("账号分组"), tab));
    violation_group_filter = with_spec_name(new QComboBox(tab), "violation_group_filter");
    violation_group_filter->addItem(ALL_GROUPS);
    for (const auto& g : context_.store().groups()) violation_group_filter->addItem(q(g));
    controls->addWidget(violation_group_filter);
    auto* all = styled_button(QStringLiteral("全选"), nullptr, tab);
    auto* none = styled_button(QStringLiteral("取消全选"), nullptr, tab);
    QObject::connect(all, &QPushButton::clicked, tab, [this] { select_violation_accounts(true); });
    QObject::connect(none, &QPushButton::clicked, tab, [this] { select_violation_accounts(false); });
    controls->addWidget(all);
    controls->addWidget(none);
    controls->addStretch(1);
    violation_scan_button = with_spec_name(styled_button(QStringLiteral("立即执行巡检"), "primary", tab), "violation_scan_button");
    // false marks a scan asked for by the user, which may show boxes and asks before deleting.
    QObject::connect(violation_scan_button, &QPushButton::clicked, tab, [this] { run_violation_scan(false); });
    controls->addWidget(violation_scan_button);
    layout->addLayout(controls);

    auto* idle = card_frame(tab);
    auto* idle_layout = new QHBoxLayout(idle);
    violation_idle_enabled = with_spec_name(new QCheckBox(QStringLiteral("开启闲时自动巡检"), idle), "violation_idle_enabled");
    violation_idle_enabled->setChecked(bool_setting(settings_, "idle_enabled"));
    violation_idle_delay = with_spec_name(new QSpinBox(idle), "violation_idle_delay");
    violation_idle_delay->setRange(1, 120);
    violation_idle_delay->setSuffix(QStringLiteral(" 分钟"));
    // The range is set before the value, so a stored number outside it is pulled to the nearest
    // end: 0 becomes 1 and 500 becomes 120.
    violation_idle_delay->setValue(int_setting(settings_, "idle_delay_minutes", 10));
    violation_idle_frequency = with_spec_name(new QComboBox(idle), "violation_idle_frequency");
    for (int hours : {24, 12, 6}) violation_idle_frequency->addItem(q(idle_frequency_text(hours)));
    // The items are found by text, so both sides go through idle_frequency_text. If the text
    // matches no item, the first one, 24 hours, stays chosen.
    violation_idle_frequency->setCurrentText(q(idle_frequency_text(int_setting(settings_, "idle_frequency_hours", 24))));
    violation_mode_hint = with_spec_name(named_label(QStringLiteral("立即巡检与闲时巡检共用右侧清理规则"), "muted", idle),
                                         "violation_mode_hint");
    violation_mode_hint->setWordWrap(true);
    idle_layout->addWidget(violation_idle_enabled);
    idle_layout->addWidget(new QLabel(QStringLiteral("账号连续空闲"), idle));
    idle_layout->addWidget(violation_idle_delay);
    idle_layout->addWidget(new QLabel(QStringLiteral("后自动巡检；频率"), idle));
    idle_layout->addWidget(violation_idle_frequency);
    idle_layout->addStretch(1);
    idle_layout->addWidget(violation_mode_hint);
    layout->addWidget(idle);

    violation_account_table = with_spec_name(readable_table(new QTableWidget(0, 8, tab)), "violation_account_table");
    violation_account_table->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("快手昵称"), QStringLiteral("账号分组"), QStringLiteral("登录状态"),
         QStringLiteral("任务状态"), QStringLiteral("扫描范围"), QStringLiteral("最近扫描"), QStringLiteral("风险作品")});
    violation_account_table->verticalHeader()->setVisible(false);
    violation_account_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    violation_account_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(violation_account_table, 1);

    auto* footer = card_frame(tab);
    auto* footer_layout = new QHBoxLayout(footer);
    violation_scan_status = with_spec_name(
        named_label(QStringLiteral("可直接点击“立即执行巡检”，也可开启闲时自动巡检；两种方式使用同一套清理规则。"), "muted",
                    footer),
        "violation_scan_status");
    violation_scan_status->setWordWrap(true);
    footer_layout->addWidget(violation_scan_status, 1);
    auto* show_rules = styled_button(QStringLiteral("查看清理规则"), nullptr, footer);
    QObject::connect(show_rules, &QPushButton::clicked, footer, [this] { violation_tabs->setCurrentIndex(4); });
    footer_layout->addWidget(show_rules);
    layout->addWidget(footer);

    // Wired after the initial values, so building stores nothing.
    QObject::connect(violation_idle_enabled, &QCheckBox::toggled, tab,
                     [this](bool on) { toggle_violation_idle_preview(on); });
    // Only a change in the tick column counts, and only while idle scanning is on, because the
    // ticks then also decide which accounts the idle scan takes. Texts set in other columns come
    // through the same signal and are ignored.
    QObject::connect(violation_account_table, &QTableWidget::itemChanged, tab, [this](QTableWidgetItem* item) {
        if (item->column() == 0 && violation_idle_enabled->isChecked()) save_violation_idle_settings();
    });
    QObject::connect(violation_idle_delay, qOverload<int>(&QSpinBox::valueChanged), tab,
                     [this] { save_violation_idle_settings(); });
    QObject::connect(violation_idle_frequency, &QComboBox::currentTextChanged, tab,
                     [this] { save_violation_idle_settings(); });
    // Changing the group only redraws the table; the stored settings are not touched.
    QObject::connect(violation_group_filter, &QComboBox::currentTextChanged, tab,
                     [this] { refresh_violation_account_preview(); });
    refresh_violation_account_preview();
    return tab;
}

// Renews the group list from the store and keeps the chosen group if it still exists. Before
// build() there is no filter and nothing to do.
void ViolationMonitorPage::refresh() {
    if (!violation_group_filter) return;
    {
        // clear() and addItem() change the current text and would each redraw the account table
        // with a half-filled list. The signals stay blocked to the end of this scope, and one
        // redraw follows.
        const QSignalBlocker block(violation_group_filter);
        const QString shown = violation_group_filter->currentText();
        violation_group_filter->clear();
        violation_group_filter->addItem(ALL_GROUPS);
        for (const auto& g : context_.store().groups()) violation_group_filter->addItem(q(g));
        const int again = violation_group_filter->findText(shown);
        // A group that is gone falls back to item 0, all groups.
        violation_group_filter->setCurrentIndex(again >= 0 ? again : 0);
    }
    refresh_violation_account_preview();
}

// Rebuilds the account table from the store, the scan states and the settings. The ticks exist
// only in the table, so they are collected by account name before the rows are replaced.
void ViolationMonitorPage::refresh_violation_account_preview() {
    auto* t = violation_account_table;
    if (!t) return;
    std::set<QString> ticked_before;
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0) && t->item(r, 0)->checkState() == Qt::Checked && t->item(r, 1))
            ticked_before.insert(t->item(r, 1)->text());
    const QString group = violation_group_filter->currentText();
    std::vector<Account> shown;
    for (auto& a : context_.store().accounts())
        if (group == ALL_GROUPS || group.isEmpty() || q(a.group) == group) shown.push_back(std::move(a));
    // If the states cannot be read, the map stays empty and the rows are still drawn, with "尚未执行"
    // and "—" in the last two columns.
    std::map<std::string, ViolationRecordStore::Record> states;
    try {
        states = record_store_->scan_states();
    } catch (const std::exception& e) {
        log(QStringLiteral("违规监控：读取巡检状态失败：") + QString::fromUtf8(e.what()));
    }
    const auto idle_accounts = name_set(settings_, "idle_accounts");
    const bool busy = publishing_busy();
    const bool idle_on = violation_idle_enabled->isChecked();
    const QString range = q(text_setting(settings_, "scan_range").empty() ? "最近30天，最多200条"
                                                                           : text_setting(settings_, "scan_range"));

    // Filling the rows sets tick cells, and each would reach the itemChanged handler, which saves
    // the idle accounts from a table that is only partly filled. The block lasts until the method
    // ends.
    const QSignalBlocker block(t);
    t->setRowCount(static_cast<int>(shown.size()));
    for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
        const Account& a = shown[static_cast<std::size_t>(r)];
        const QString name = q(a.name);
        const bool idle_listed = idle_accounts.count(a.name) > 0;
        auto* tick = new QTableWidgetItem();
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // A row is ticked if it was ticked before, if its account is on the idle list, or if there
        // was no tick to carry over, as on the first filling, when all rows start ticked.
        tick->setCheckState(ticked_before.count(name) || idle_listed || ticked_before.empty() ? Qt::Checked
                                                                                            : Qt::Unchecked);
        t->setItem(r, 0, tick);
        t->setItem(r, 1, read_only_item(name));
        t->setItem(r, 2, read_only_item(a.group.empty() ? QStringLiteral("未分组") : q(a.group)));
        t->setItem(r, 3, read_only_item(q(a.status)));
        // Publishing goes first: while the queue is busy, all rows show it, whichever account the
        // job belongs to. The idle text needs both the switch and the account's place on the idle
        // list.
        t->setItem(r, 4, read_only_item(busy ? STATE_PUBLISHING : idle_on && idle_listed ? STATE_IDLE_ON : STATE_FREE));
        t->setItem(r, 5, read_only_item(range));
        auto state = states.find(a.name);
        QString last = QStringLiteral("尚未执行");
        QString risks = QStringLiteral("—");
        if (state != states.end()) {
            // s is const, and looking up a missing key in a const JSON object is undefined, so
            // each lookup below comes after its contains() test.
            const auto& s = state->second;
            if (s.contains("last_scan_at") && s["last_scan_at"].is_string() && !s["last_scan_at"].get<std::string>().empty())
                last = q(s["last_scan_at"].get<std::string>());
            const auto count = s.contains("risk_count") ? s["risk_count"] : nlohmann::ordered_json();
            // The count may be stored as a number or as text: 7 and "7" both show "7 条". Text that
            // is no number gives 0, because toInt() returns 0 when it fails.
            int n = 0;
            if (count.is_number()) n = count.get<int>();
            else if (count.is_string()) n = QString::fromStdString(count.get<std::string>()).toInt();
            risks = QStringLiteral("%1 条").arg(n);
        }
        t->setItem(r, 6, read_only_item(last));
        t->setItem(r, 7, read_only_item(risks));
    }
}

// Reaches only the rows the group filter shows; accounts in other groups keep their earlier place
// in the idle list.
void ViolationMonitorPage::select_violation_accounts(bool ticked) {
    auto* t = violation_account_table;
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0)) t->item(r, 0)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    if (violation_idle_enabled->isChecked()) save_violation_idle_settings();
}

// Takes the ticked names from the table and the accounts themselves from the store, so the scan
// gets current account data. The result follows the store's order, and an account deleted since
// the last drawing drops out.
std::vector<Account> ViolationMonitorPage::selected_violation_accounts() const {
    std::set<QString> names;
    auto* t = violation_account_table;
    for (int r = 0; t && r < t->rowCount(); ++r)
        if (t->item(r, 0) && t->item(r, 0)->checkState() == Qt::Checked && t->item(r, 1)) names.insert(t->item(r, 1)->text());
    std::vector<Account> out;
    for (auto& a : context_.store().accounts())
        if (names.count(q(a.name))) out.push_back(std::move(a));
    return out;
}

// Updates the state text of the ticked rows in place, without redrawing the table, then saves the
// switch together with the ticks. Column 4 is "任务状态"; its change passes the itemChanged handler
// without effect, since that one looks at column 0 only.
void ViolationMonitorPage::toggle_violation_idle_preview(bool ticked) {
    auto* t = violation_account_table;
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0) && t->item(r, 0)->checkState() == Qt::Checked && t->item(r, 4))
            t->item(r, 4)->setText(ticked ? STATE_IDLE_ON : STATE_FREE);
    set_status(ticked ? QStringLiteral("闲时巡检已开启：系统会等待账号没有发布任务后，再按清理规则自动巡检；不会抢占正在执行的发布任务。")
                      : QStringLiteral("闲时巡检已关闭；仍可随时勾选空闲账号并点击“立即执行巡检”。"));
    save_violation_idle_settings();
}

// Copies the idle controls and the ticks into settings_ and stores the whole of it.
// save_violation_rules relies on this to save the rules as well.
void ViolationMonitorPage::save_violation_idle_settings() {
    if (!violation_idle_enabled || !violation_account_table) return;
    settings_["idle_enabled"] = violation_idle_enabled->isChecked();
    settings_["idle_delay_minutes"] = violation_idle_delay->value();
    // The box holds display texts, so the hours are read back from the text, the reverse of
    // idle_frequency_text.
    settings_["idle_frequency_hours"] = idle_frequency_hours(violation_idle_frequency->currentText().toStdString());
    // The ticks of the rows shown decide for those accounts; accounts the group filter hides keep their
    // earlier choice, so a filtered view never drops them from idle scanning.
    std::set<QString> shown, ticked;
    auto* t = violation_account_table;
    for (int r = 0; r < t->rowCount(); ++r) {
        if (!t->item(r, 1)) continue;
        shown.insert(t->item(r, 1)->text());
        if (t->item(r, 0) && t->item(r, 0)->checkState() == Qt::Checked) ticked.insert(t->item(r, 1)->text());
    }
    // Read before "idle_accounts" is overwritten below, since the hidden accounts take their
    // answer from the old list.
    const auto before = name_set(settings_, "idle_accounts");
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& a : context_.store().accounts()) {
        const QString name = q(a.name);
        // Say the filter shows A (ticked) and B (unticked) and hides C, which was on the list: the
        // new list is A and C. Only names of accounts in the store are written, so a deleted
        // account leaves the list here.
        if (shown.count(name) ? ticked.count(name) > 0 : before.count(a.name) > 0) names.push_back(a.name);
    }
    settings_["idle_accounts"] = names;
    store_settings();
}

// Checks for a running scan, for publishing and for an empty choice, in that order, then starts
// the worker. An idle start gives up silently in each case, as nobody may be at the screen, while
// a manual start says why.
void ViolationMonitorPage::run_violation_scan(bool idle) {
    // A new worker takes the old one's place in worker_ further down, which destroys the old
    // object. That must not happen while its thread runs, so this check comes first.
    if (scan_running()) {
        if (!idle) prompter().information(page_, QStringLiteral("正在巡检"), QStringLiteral("已有违规巡检任务正在执行。"));
        return;
    }
    if (publishing_busy()) {
        if (!idle)
            prompter().warning(page_, QStringLiteral("发布任务尚未停止"),
                               QStringLiteral("立即巡检不会抢占发布任务。请先暂停或停止全部发布任务，再执行巡检。"));
        return;
    }
    std::vector<Account> accounts;
    // An idle scan goes by the stored list, including accounts the group filter hides at the
    // moment. A manual scan takes the ticked rows on screen.
    if (idle) {
        const auto listed = name_set(settings_, "idle_accounts");
        for (auto& a : context_.store().accounts())
            if (listed.count(a.name)) accounts.push_back(std::move(a));
    } else {
        accounts = selected_violation_accounts();
    }
    if (accounts.empty()) {
        if (!idle) prompter().information(page_, QStringLiteral("请选择账号"), QStringLiteral("请先勾选至少一个监控账号。"));
        return;
    }
    // Only a manual scan asks, and only if a type is both enabled and set to delete. With no such
    // type there is nothing to confirm, and the scan starts at once.
    if (!idle) {
        QStringList deleting;
        if (settings_.contains("actions") && settings_["actions"].is_object())
            for (const auto& [type, action] : settings_["actions"].items())
                if (action == std::string(ACTION_DELETE) && violation_type_enabled(settings_, type)) deleting << q(type);
        if (!deleting.isEmpty() &&
            prompter().question(page_, QStringLiteral("确认执行真实巡检"),
                                QStringLiteral("本次将读取所选账号的真实作品状态。命中以下规则时，会在安全限额内先留证再删除：\n\n") +
                                    deleting.join(QStringLiteral("、")) + QStringLiteral("\n\n是否继续？"),
                                QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    const QString mode = idle ? QStringLiteral("闲时") : QStringLiteral("立即");
    const int count = static_cast<int>(accounts.size());
    // From here on the scan goes ahead. The button is switched on again only in
    // violation_scan_finished, so a return added below this line would leave it disabled.
    violation_scan_button->setEnabled(false);
    set_status(QStringLiteral("%1巡检正在执行：共 %2 个账号；").arg(mode).arg(count) +
                   (idle && count > 1 ? QStringLiteral("并发会依据可用内存自动升降；") : QString()) +
                   QStringLiteral("异常账号会单独记录，不会中断后续账号。"),
               "#315a8a");
    log(QStringLiteral("违规监控：开始%1巡检，共 %2 个账号").arg(mode).arg(count));

    // The limit comes from the publishing queue; without a queue, one account is scanned at a
    // time.
    const int max_workers = context_.task_queue ? context_.task_queue->max_concurrent_accounts() : 1;
    // Filled before the accounts are moved into the worker, which leaves the vector without usable
    // contents. From the moment the worker runs, scanning_accounts() reports these names to the
    // task queue.
    scan_accounts_.clear();
    for (const auto& a : accounts) scan_accounts_.insert(a.name);
    if (services_.scanner_factory) {
        worker_ = std::make_unique<ViolationScanWorker>(services_.scanner_factory, std::move(accounts), settings_, idle,
                                                        max_workers);
    } else {
        // Read from the scan threads: a copy of the accounts with publishing jobs, renewed on the GUI thread.
        auto busy_names = std::make_shared<PublishingAccounts>();
        // No lock is needed yet, because no scan thread has seen the object.
        if (context_.task_queue) busy_names->names = context_.task_queue->board().busy_account_names();
        // The page and the worker's callback share ownership, so the set stays valid for the scan
        // threads even if the page goes first.
        busy_accounts_ = busy_names;
        worker_ = std::make_unique<ViolationScanWorker>(
            app_dir(), context_.store(), *record_store_, std::move(accounts), settings_, idle, max_workers,
            [busy_names](const std::string& account) {
                // Runs on a scan thread. The lock covers a single lookup, so the GUI thread waits
                // only briefly when it renews the names.
                std::lock_guard guard(busy_names->lock);
                return busy_names->names.count(account) > 0;
            });
    }
    auto* w = worker_.get();
    // page_ is the context of all three connections. It lives in the GUI thread, so signals sent
    // from a scan thread are queued and the handlers may touch widgets. They are connected before
    // start(), so no early signal is lost.
    QObject::connect(w, &ViolationScanWorker::message, page_, [this](const QString& line) { log(line); });
    QObject::connect(w, &ViolationScanWorker::account_finished, page_,
                     [this](const QVariant& result) { violation_account_scan_finished(result); });
    QObject::connect(w, &ViolationScanWorker::all_finished, page_,
                     [this, idle](const QVariant& results) { violation_scan_finished(results, idle); });
    w->start();
}

// Renews the names the scan threads check, so a job queued after the scan began is seen too. It
// has no effect when no scan runs, when there is no queue, or when no name set was made.
void ViolationMonitorPage::worker_tick() {
    if (!busy_accounts_ || !scan_running() || !context_.task_queue) return;
    // The names are fetched before the lock is taken, so scan threads are held up only for the
    // move.
    auto names = context_.task_queue->board().busy_account_names();
    std::lock_guard guard(busy_accounts_->lock);
    busy_accounts_->names = std::move(names);
}

// Handles one account's result while the others may still be running. With A and B under scan, the
// end of A leaves only B in scan_accounts_, and jobs for A may start.
void ViolationMonitorPage::violation_account_scan_finished(const QVariant& result) {
    const QVariantMap r = result.toMap();
    // The account's own scan is over (its browser closed): its publishing jobs need not wait any longer.
    scan_accounts_.erase(r.value("account").toString().toStdString());
    refresh_violation_account_preview();
    refresh_violation_datasets();
    set_status(QStringLiteral("账号“%1”巡检结束：发现 %2 条，自动删除 %3 条；状态：%4")
                   .arg(r.value("account").toString())
                   .arg(r.value("risk_count").toInt())
                   .arg(r.value("auto_deleted").toInt())
                   .arg(r.value("result").toString()));
}

// Closes the run: waits for the thread, adds up the results, frees the button and redraws. The
// redraw comes after the wait, so it already sees the scan as over.
void ViolationMonitorPage::violation_scan_finished(const QVariant& results, bool idle) {
    // all_finished is the thread's last act: let it end so "a scan runs" is false from here on.
    if (worker_) worker_->wait(THREAD_STOP_WAIT_MS);
    // Drops names whose account_finished signal never came, for example after a scan that was
    // stopped early.
    scan_accounts_.clear();
    const QVariantList list = results.toList();
    int errors = 0, risks = 0, deleted = 0;
    for (const auto& v : list) {
        const QVariantMap r = v.toMap();
        // The comparison gives 1 for a result with an error text and 0 otherwise, so errors counts
        // accounts, while the two sums below count works. Results with risk counts 2, 0 and 3, the
        // last with an error, give 5 risks and 1 error.
        errors += !r.value("error").toString().isEmpty();
        risks += r.value("risk_count").toInt();
        deleted += r.value("auto_deleted").toInt();
    }
    const QString mode = idle ? QStringLiteral("闲时") : QStringLiteral("立即");
    const QString text = QStringLiteral("%1巡检完成：%2 个账号，发现 %3 条异常，自动删除 %4 条，异常账号 %5 个。")
                             .arg(mode)
                             .arg(list.size())
                             .arg(risks)
                             .arg(deleted)
                             .arg(errors);
    set_status(text, errors > 0 ? "#b45309" : "#16794d");
    violation_scan_button->setEnabled(true);
    // Manual scans leave this time alone, so they do not put off the next idle scan.
    if (idle) {
        // Whatever the outcome (every account failed, or stopped): the next idle scan waits the full frequency.
        settings_["last_idle_scan_at"] = local_time_text(now());
        store_settings();
    }
    refresh_violation_account_preview();
    refresh_violation_datasets();
    log(text);
}

// For a page that is already built; idle_tick_unbuilt is the counterpart for one that is not.
void ViolationMonitorPage::check_idle_violation_scan() {
    if (idle_scan_due()) run_violation_scan(true);
}

// Asks whether a scan is due before building, so the page is not built on every tick just to find
// out. The scan itself needs the page, because it uses the button and the status line without
// testing them.
void ViolationMonitorPage::idle_tick_unbuilt() {
    if (!idle_scan_due()) return;
    ensure_built();
    if (built()) run_violation_scan(true);
}

// Gathers the settings, the clock and the present activity for decide_idle_violation_scan. It is
// more than a query: a busy answer also marks the user as active, so it should be called once per
// tick.
bool ViolationMonitorPage::idle_scan_due() {
    IdleScanInput in;
    in.enabled = bool_setting(settings_, "idle_enabled");
    in.publishing_busy = publishing_busy();
    in.scan_running = scan_running();
    // The clock is read once, so the decision and the activity mark below use the same moment.
    in.now = now();
    in.last_activity_at = context_.user_activity.last_activity_at();
    in.delay_minutes = int_setting(settings_, "idle_delay_minutes", 10);
    in.frequency_hours = int_setting(settings_, "idle_frequency_hours", 24);
    in.last_idle_scan_at = text_setting(settings_, "last_idle_scan_at");
    switch (decide_idle_violation_scan(in)) {
        case IdleScanDecision::Busy:
            // Work in progress counts as activity. With a delay of 10 minutes, the idle time
            // therefore starts over at each busy check and does not run on from the user's last
            // action.
            context_.user_activity.mark_active_at(in.now);
            return false;
        case IdleScanDecision::Start:
            return true;
        default:
            return false;
    }
}

// write_into changes only settings_; the call after it stores them together with the idle
// controls. The datasets are then rebuilt, and the message comes last.
void ViolationMonitorPage::save_violation_rules() {
    rules->write_into(settings_);
    save_violation_idle_settings();
    refresh_violation_datasets();
    prompter().information(page_, QStringLiteral("清理规则已保存"),
                           QStringLiteral("立即巡检和闲时巡检将共同使用当前规则。\n"
                                          "历史记录不会自动清空；自动删除仍受单次、每日限额和激增保护约束。"));
}

void ViolationMonitorPage::refresh_violation_datasets() { history->refresh(); }

// True means that no scan thread is left running, also when there never was one. The worker object
// is kept either way, so after a false answer the call can be repeated, and the destructor makes
// its own attempt.
bool ViolationMonitorPage::stop_background_work() {
    if (!worker_) return true;
    return stop_thread_cooperatively(worker_.get(), [w = worker_.get()] { w->stop(); });
}

}  // namespace qv
