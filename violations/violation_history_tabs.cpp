/*
 * Builds three tabs over the stored violation history and carries out what the user asks of their
 * rows. Each tab wraps a ViolationDatasetTable, and refresh() feeds all of them from one reading
 * of the record store, so the tables, the four figures and the ranking agree with each other.
 * refresh() does nothing until the three tabs are built. Deleting goes from the ticked ids through
 * a question to the store and ends in another refresh(). The detail and rule boxes work on the
 * focused row of the records table instead of the ticks.
 */
#include "violations/violation_history_tabs.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/lookup_name.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/style_sheet.h"
#include "core/store/json_store.h"
#include "violations/engine/violation_record_store.h"

namespace qv {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Hands back two things: the tab as the result and its layout through the out parameter, which
// must not be null.
QWidget* margined_tab(QWidget* parent, QVBoxLayout** layout) {
    auto* tab = new QWidget(parent);
    *layout = new QVBoxLayout(tab);
    (*layout)->setContentsMargins(12, 14, 12, 12);
    return tab;
}

// A missing key and a null value both give an empty string. A string comes back without quotes,
// while other values are written as JSON, so the number 3 becomes "3".
QString record_text(const nlohmann::ordered_json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    return q(it->is_string() ? it->get<std::string>() : it->dump());
}

// The filter row's "查询" and "重置" for one dataset.
void add_query_buttons(QHBoxLayout* row, ViolationDatasetTable& d, QWidget* parent) {
    auto* query = new QPushButton(QStringLiteral("查询"), parent);
    auto* reset = new QPushButton(QStringLiteral("重置"), parent);
    // The handlers keep a reference to the dataset, so it must outlive its table. The unique_ptr
    // members of ViolationHistoryTabs hold it at a fixed address.
    QObject::connect(query, &QPushButton::clicked, d.table, [&d] { d.apply_filter(); });
    QObject::connect(reset, &QPushButton::clicked, d.table, [&d] { d.reset_filter(); });
    row->addWidget(query);
    row->addWidget(reset);
}

}  // namespace

ViolationHistoryTabs::ViolationHistoryTabs(ViolationRecordStore& records, JsonStore& store, LogFn log)
    : records_store_(records), store_(store), log_(std::move(log)) {}

ViolationHistoryTabs::~ViolationHistoryTabs() = default;

// Dereferences the tab's table directly, so the tab in question must have been built.
ViolationDatasetTable& ViolationHistoryTabs::dataset(ViolationDataset which) {
    return which == ViolationDataset::Overview ? *overview : which == ViolationDataset::Risk ? *risk : *records;
}

QWidget* ViolationHistoryTabs::build_overview_tab(QWidget* parent) {
    // The boxes raised from all three tabs use this widget as their parent; it is set only here.
    dialog_parent_ = parent;
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 14, 12, 12);

    // The order of the cards is tied to the figures array in refresh(): accounts, records, high,
    // review. Moving a card without moving its figure would put a number under the wrong title.
    struct Card {
        const char* title;
        const char* subtitle;
        const char* colour;
    } cards[] = {{"涉及账号", "当前历史记录", "#3b82f6"},
                 {"异常作品", "持续累积保存", "#ef6c63"},
                 {"高风险作品", "禁止播放或明确违规", "#dc4c45"},
                 {"待人工复核", "不会自动删除", "#d38b19"}};
    auto* grid = new QGridLayout();
    for (int i = 0; i < 4; ++i) {
        auto* card = card_frame(content);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->addWidget(new QLabel(QString::fromUtf8(cards[i].title), card));
        metric_labels[i] = new QLabel(QStringLiteral("0"), card);
        // The label is kept in metric_labels so that refresh() can replace the starting "0" with
        // the real figure.
        metric_labels[i]->setStyleSheet(
            QStringLiteral("font-size:20px;font-weight:700;color:%1;").arg(QString::fromLatin1(cards[i].colour)));
        card_layout->addWidget(metric_labels[i]);
        card_layout->addWidget(named_label(QString::fromUtf8(cards[i].subtitle), "muted", card));
        grid->addWidget(card, 0, i);
    }
    layout->addLayout(grid);

    auto* summary = new QGroupBox(QStringLiteral("风险数据汇总"), content);
    auto* summary_layout = new QVBoxLayout(summary);
    // The order of these headers must match the order of the row's values, because value 0 is
    // drawn in column 1, value 1 in column 2 and so on. Six rows make a page.
    overview = std::make_unique<ViolationDatasetTable>(
        QStringList{QStringLiteral("风险类型"), QStringLiteral("涉及账号"), QStringLiteral("作品数量"),
                    QStringLiteral("待复核"), QStringLiteral("已处理"), QStringLiteral("最新发现"),
                    QStringLiteral("数据状态")},
        6, summary);
    with_spec_name(overview->table, "violation_overview_table");
    with_spec_name(overview->keyword, "violation_overview_keyword");
    overview->keyword->setPlaceholderText(QStringLiteral("搜索账号、风险类型或处理状态"));
    // Index 0 is the value under "风险类型". The item texts are handed to the filter as they stand, so
    // they must be spelled as the dataset spells its risk types.
    overview_type = with_spec_name(
        overview->add_filter({QStringLiteral("全部风险"), QStringLiteral("禁止播放"), QStringLiteral("减少推荐"),
                              QStringLiteral("流量减少"), QStringLiteral("仅自己可见"), QStringLiteral("私密")},
                             0, summary),
        "violation_overview_type");
    auto* tools = new QHBoxLayout();
    tools->addWidget(overview->keyword, 1);
    tools->addWidget(overview_type);
    add_query_buttons(tools, *overview, summary);
    auto* remove = with_spec_name(styled_button(QStringLiteral("删除所选记录"), "danger", summary), "violation_overview_delete");
    QObject::connect(remove, &QPushButton::clicked, summary, [this] { delete_ticked(ViolationDataset::Overview); });
    tools->addWidget(remove);
    summary_layout->addLayout(tools);
    // A whole page of six rows shows without scrolling.
    overview->table->setMinimumHeight(std::max(260, overview->table->verticalHeader()->defaultSectionSize() * 6 + 70));
    summary_layout->addWidget(overview->table);
    summary_layout->addLayout(overview->pager(summary));
    // Draws the empty table once, so the page label and the two page buttons are in their proper
    // state before the first refresh().
    overview->apply_filter();
    layout->addWidget(summary);

    auto* ranking = new QGroupBox(QStringLiteral("账号风险排序"), content);
    auto* ranking_layout = new QVBoxLayout(ranking);
    // The ranking is a plain table without ticks, filter or pages; refresh() fills it directly.
    ranking_table = with_spec_name(readable_table(new QTableWidget(0, 3, ranking)), "violation_ranking_table");
    ranking_table->setHorizontalHeaderLabels({QStringLiteral("账号"), QStringLiteral("风险分"), QStringLiteral("风险等级")});
    ranking_table->verticalHeader()->setVisible(false);
    ranking_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ranking_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ranking_table->setMinimumHeight(190);
    ranking_layout->addWidget(ranking_table);
    layout->addWidget(ranking);

    auto* note = new QLabel(QStringLiteral("记录保留规则：巡检数据按日期持续累积，不会自动清空或被后续扫描覆盖；"
                                           "只有用户勾选并二次确认后，才会删除本地监控记录。"),
                            content);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral(
        "color:#315a8a;background:#eef6ff;border:1px solid #cfe4ff;border-radius:8px;padding:8px;"));
    layout->addWidget(note);
    scroll->setWidget(content);
    return scroll;
}

// Besides the table, this tab has two actions on the focused row (detail and rule hint) and one on
// the ticked rows (delete). A double click on a row is a second way to the detail.
QWidget* ViolationHistoryTabs::build_records_tab(QWidget* parent) {
    QVBoxLayout* layout = nullptr;
    auto* tab = margined_tab(parent, &layout);
    // show_record_detail and show_rule_hint read cells of this table by column number, so a change
    // in this header order must be carried over to them. The numbers there include the tick
    // column: "风险结果" is the fourth header and therefore column 4.
    records = std::make_unique<ViolationDatasetTable>(
        QStringList{QStringLiteral("账号与作品名称"), QStringLiteral("发布时间"), QStringLiteral("发现时间"),
                    QStringLiteral("风险结果"), QStringLiteral("审核结果＋违规原因"), QStringLiteral("规则动作"),
                    QStringLiteral("处理状态")},
        8, tab);
    with_spec_name(records->table, "violation_record_table");
    with_spec_name(records->keyword, "violation_record_keyword");
    records->keyword->setPlaceholderText(QStringLiteral("搜索账号、作品名称、审核结果或违规原因"));
    record_month = with_spec_name(records->add_filter({QStringLiteral("全部月份")}, 2, tab), "violation_record_month");
    // Index 6 is the value under "处理状态", the seventh header, drawn in column 7.
    record_handling = with_spec_name(
        records->add_filter({QStringLiteral("全部状态"), QStringLiteral("待处理"), QStringLiteral("待复核"),
                             QStringLiteral("已记录"), QStringLiteral("已删除"), QStringLiteral("处置失败")},
                            6, tab),
        "violation_record_handling");
    QStringList account_items{QStringLiteral("全部账号")};
    // The account choice filters on value 0, the same value that is shown under "账号与作品名称".
    for (const auto& a : store_.accounts()) account_items << q(a.name);
    record_account = with_spec_name(records->add_filter(account_items, 0, tab), "violation_record_account");

    auto* filter_row = new QHBoxLayout();
    filter_row->addWidget(records->keyword, 1);
    const std::pair<const char*, QComboBox*> labelled[] = {
        {"月份", record_month}, {"处置结果", record_handling}, {"监控账号", record_account}};
    for (const auto& [label, choice] : labelled) {
        filter_row->addWidget(new QLabel(QString::fromUtf8(label), tab));
        filter_row->addWidget(choice);
    }
    add_query_buttons(filter_row, *records, tab);
    layout->addLayout(filter_row);

    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* detail = styled_button(QStringLiteral("查看记录详情"), nullptr, tab);
    auto* act = styled_button(QStringLiteral("按规则处置"), "primary", tab);
    auto* remove = with_spec_name(styled_button(QStringLiteral("删除所选记录"), "danger", tab), "violation_record_delete");
    QObject::connect(detail, &QPushButton::clicked, tab, [this] { show_record_detail(); });
    QObject::connect(act, &QPushButton::clicked, tab, [this] { show_rule_hint(); });
    QObject::connect(remove, &QPushButton::clicked, tab, [this] { delete_ticked(ViolationDataset::Records); });
    actions->addWidget(detail);
    actions->addWidget(act);
    actions->addWidget(remove);
    layout->addLayout(actions);

    // The slot takes neither row nor column from the signal; the double click has already made its
    // cell the current one, and show_record_detail asks the table for that row.
    QObject::connect(records->table, &QTableWidget::cellDoubleClicked, tab, [this] { show_record_detail(); });
    layout->addWidget(records->table, 1);
    layout->addLayout(records->pager(tab));
    // Runs after pager(), so that the first drawing also sets the label and the page buttons.
    records->apply_filter();
    auto* hint = named_label(QStringLiteral("记录默认永久保留并按日期累积。删除所选只表示手动清理本地监控历史，"
                                            "不会删除快手作品；真实作品是否处置由清理规则单独决定。"),
                             "muted", tab);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    return tab;
}

// Each row sums up one account. The level choice compares with value 7, the last of the eight
// columns after the tick.
QWidget* ViolationHistoryTabs::build_risk_tab(QWidget* parent) {
    QVBoxLayout* layout = nullptr;
    auto* tab = margined_tab(parent, &layout);
    auto* intro = named_label(QStringLiteral("账号风险按历史异常数量、风险等级和待处理数量汇总；分数只用于排列处理优先级。"),
                              "muted", tab);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    risk = std::make_unique<ViolationDatasetTable>(
        QStringList{QStringLiteral("账号"), QStringLiteral("快手号"), QStringLiteral("账号分组"),
                    QStringLiteral("异常作品"), QStringLiteral("高风险"), QStringLiteral("待复核"),
                    QStringLiteral("风险分"), QStringLiteral("风险等级")},
        8, tab);
    with_spec_name(risk->table, "violation_risk_table");
    with_spec_name(risk->keyword, "violation_risk_keyword");
    risk->keyword->setPlaceholderText(QStringLiteral("搜索账号、快手号或分组"));
    risk_level = with_spec_name(
        risk->add_filter({QStringLiteral("全部等级"), QStringLiteral("高风险"), QStringLiteral("中风险"),
                          QStringLiteral("低风险"), QStringLiteral("正常")},
                         7, tab),
        "violation_risk_level");
    auto* tools = new QHBoxLayout();
    tools->addWidget(risk->keyword, 1);
    tools->addWidget(risk_level);
    add_query_buttons(tools, *risk, tab);
    auto* remove = with_spec_name(styled_button(QStringLiteral("删除所选记录"), "danger", tab), "violation_risk_delete");
    QObject::connect(remove, &QPushButton::clicked, tab, [this] { delete_ticked(ViolationDataset::Risk); });
    tools->addWidget(remove);
    layout->addLayout(tools);
    layout->addWidget(risk->table, 1);
    layout->addLayout(risk->pager(tab));
    risk->apply_filter();
    return tab;
}

// Reads everything first and touches the tables afterwards, so a failed reading leaves the old
// contents whole. The tables keep their keyword and choices but go back to their first page, and
// their ticks are gone because the cells are made anew.
void ViolationHistoryTabs::refresh() {
    if (!overview || !records || !risk) return;
    std::vector<nlohmann::ordered_json> all;
    try {
        all = records_store_.all_records();
    } catch (const std::exception& e) {
        // The tables keep what they showed; the log says why they were not renewed.
        log_(QStringLiteral("违规监控：读取违规记录失败：") + QString::fromUtf8(e.what()));
        return;
    }
    // All three tables and the figures come from the same list of records, with the store's
    // accounts as the second input.
    auto d = build_violation_datasets(all, store_.accounts());
    overview->set_rows(std::move(d.overview));
    records->set_rows(std::move(d.records));
    risk->set_rows(std::move(d.risk));
    // Same order as the cards built in build_overview_tab; the index is the only link between a
    // figure and its label.
    const int figures[] = {d.metrics.accounts, d.metrics.records, d.metrics.high, d.metrics.review};
    for (int i = 0; i < 4; ++i) metric_labels[i]->setText(QString::number(figures[i]));
    // The ranking shows at most ten accounts, in the order the dataset gives them: 25 accounts
    // give 10 rows, 3 accounts give 3.
    const int shown = static_cast<int>(std::min<std::size_t>(10, d.accounts.size()));
    ranking_table->setRowCount(shown);
    for (int r = 0; r < shown; ++r) {
        const auto& a = d.accounts[static_cast<std::size_t>(r)];
        ranking_table->setItem(r, 0, read_only_item(q(a.name)));
        ranking_table->setItem(r, 1, read_only_item(QString::number(a.score)));
        // The level text is worked out from the score here, so the two columns cannot disagree.
        ranking_table->setItem(r, 2, read_only_item(q(violation_short_level(a.score))));
    }
}

// Works in four steps: collect the ticked ids, count the records they cover, ask, delete. Each
// step can end the method with nothing deleted, and only a finished deletion is logged and
// followed by refresh().
void ViolationHistoryTabs::delete_ticked(ViolationDataset which) {
    auto& d = dataset(which);
    // Only the page shown is read, since ticks do not survive a page change. The ids are copied
    // here, so later changes to the table do not alter what gets deleted.
    const auto ids = d.ticked_ids();
    if (ids.empty()) {
        prompter().information(dialog_parent_, QStringLiteral("请选择记录"), QStringLiteral("请先勾选需要删除的记录。"));
        return;
    }
    int covered = 0;
    try {
        // Counted before the question, because the question has to state the number. Two ticked
        // risk types with 5 and 7 records, for example, ask about 2 rows and 12 records. If the
        // history cannot be read, there is no number to show and nothing is asked.
        covered = violation_records_covered(which, ids, records_store_.all_records());
    } catch (const std::exception& e) {
        prompter().warning(dialog_parent_, QStringLiteral("删除失败"), QString::fromUtf8(e.what()));
        return;
    }
    // A row of the overview or risk table stands for every record of its type or account: the question names
    // the records that go, not the rows.
    const QString what = which == ViolationDataset::Records
                             ? QStringLiteral("确定删除所选 %1 条本地监控记录吗？").arg(covered)
                             : QStringLiteral("确定删除所选 %1 行涉及的 %2 条本地监控记录吗？").arg(ids.size()).arg(covered);
    // Any answer other than Yes, including closing the box, leaves the records as they are.
    if (prompter().question(dialog_parent_, QStringLiteral("删除本地监控记录"),
                            what + QStringLiteral("\n\n记录在用户未手动清理时会一直保留。此操作只清理本地历史数据，"
                                                  "不会删除快手账号或快手作品。"),
                            QMessageBox::No) != QMessageBox::Yes)
        return;
    int deleted = 0;
    try {
        // What an id means depends on the table it was ticked in, so each dataset has its own
        // delete call. Passing the ids of one table to the call of another would select by the
        // wrong key.
        deleted = which == ViolationDataset::Overview ? records_store_.delete_risk_type(ids)
                  : which == ViolationDataset::Risk   ? records_store_.delete_accounts(ids)
                                                      : records_store_.delete_records(ids);
    } catch (const std::exception& e) {
        prompter().warning(dialog_parent_, QStringLiteral("删除失败"), QString::fromUtf8(e.what()));
        return;
    }
    // This is the number the store reports, which need not equal the number asked about if the
    // history changed in between.
    log_(QStringLiteral("违规监控：用户手动删除了 %1 条本地历史记录").arg(deleted));
    refresh();
}

// Uses the focused row, not the ticks: a ticked row that is not focused does not count.
// currentRow() is -1 when nothing is focused, and the item check covers a row whose cells are not
// there.
int ViolationHistoryTabs::current_record_row() {
    const int row = records ? records->table->currentRow() : -1;
    if (row < 0 || !records->table->item(row, 0)) {
        prompter().information(dialog_parent_, QStringLiteral("请选择记录"), QStringLiteral("请先选择一条违规记录。"));
        return -1;
    }
    return row;
}

// Combines two sources: the cells of the focused row and the stored record read afresh by its id.
// The stored part can therefore be newer than the table.
void ViolationHistoryTabs::show_record_detail() {
    const int row = current_record_row();
    if (row < 0) return;
    auto* t = records->table;
    // The tick cell carries the record's id under Qt::UserRole. current_record_row has already
    // made sure that this cell exists.
    const std::string id = t->item(row, 0)->data(Qt::UserRole).toString().toStdString();
    std::optional<nlohmann::ordered_json> record;
    try {
        record = records_store_.get_record(id);
    } catch (const std::exception& e) {
        prompter().warning(dialog_parent_, QStringLiteral("读取失败"), QString::fromUtf8(e.what()));
        return;
    }
    // The store answers without a record when the id is no longer there, which can happen while an
    // older table is still on screen.
    if (!record) {
        prompter().warning(dialog_parent_, QStringLiteral("记录不存在"), QStringLiteral("该记录可能已经被删除，请刷新后重试。"));
        return;
    }
    // The column numbers include the tick column, so 1 is the first header, "账号与作品名称", and 6 is
    // "规则动作".
    auto cell = [&](int c) { return t->item(row, c) ? t->item(row, c)->text() : QString(); };
    // A missing key, a null and an empty string all lead to the fallback text, because record_text
    // gives an empty string for each of them.
    auto or_else = [&](const char* key, const QString& fallback) {
        const QString v = record_text(*record, key);
        return v.isEmpty() ? fallback : v;
    };
    const QStringList lines = {
        QStringLiteral("作品：") + cell(1),
        QStringLiteral("发布时间：") + or_else("publish_time", QStringLiteral("未读取到")),
        QStringLiteral("发现时间：") + record_text(*record, "discovered_at"),
        QStringLiteral("风险结果：") + cell(4),
        QStringLiteral("审核结果＋违规原因：") + cell(5),
        QStringLiteral("匹配规则：") + cell(6),
        QStringLiteral("处理状态：") + record_text(*record, "handling_status"),
        QStringLiteral("处理结果：") + or_else("action_result", QStringLiteral("尚未处置")),
        QStringLiteral("证据截图：") + or_else("evidence_path", QStringLiteral("未保存")),
    };
    prompter().information(dialog_parent_, QStringLiteral("违规记录详情"), lines.join('\n'));
}

// Only explains the matching rule; it neither changes the record nor starts a scan.
void ViolationHistoryTabs::show_rule_hint() {
    const int row = current_record_row();
    if (row < 0) return;
    // Column 6 holds "规则动作". A row without that cell gives an empty name in the message instead of
    // a null access.
    const QString action = records->table->item(row, 6) ? records->table->item(row, 6)->text() : QString();
    prompter().information(dialog_parent_, QStringLiteral("按规则处置"),
                           QStringLiteral("本条记录匹配的规则是“%1”。\n\n自动删除会在下一次立即巡检或闲时巡检中重新定位作品、"
                                          "先留证后执行；只记录和二次复核不会直接修改作品。")
                               .arg(action));
}

}  // namespace qv
