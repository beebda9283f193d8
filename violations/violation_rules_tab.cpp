/*
 * Builds the form for the cleaning rules from a settings object and turns the edited widgets back
 * into settings. build() creates the widgets and keeps pointers to them, so it has to run before
 * reset_recommended() or write_into(). Stored values that are missing or of the wrong type fall
 * back to the defaults while the form is filled. Edits stay in the widgets: the save button only
 * calls on_save, and write_into() copies the form into the settings it is handed. Row order ties
 * the table, rule_combos and RISK_TYPES together.
 */
#include "violations/violation_rules_tab.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/lookup_name.h"
#include "console/readable_table.h"

namespace qv {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Matched to RISK_TYPES by position, so a new or reordered risk type needs the same change here;
// build() indexes this array with the RISK_TYPES row and has no bounds check.
const char* const DESCRIPTIONS[] = {"平台已明确审核不通过",   "作品已被禁止播放",   "平台已明确标记违规",
                                    "先留证，复核后再决定",   "避免把普通流量波动误判为违规",
                                    "可见范围变化不直接删除", "用户主动设置的私密作品"};
// These texts are also the stored values: write_into() saves the combo's text and build() looks it
// up here. After a rewording, actions saved under the old text no longer match and show as the
// first entry.
const QStringList ACTIONS = {QStringLiteral("只记录"), QStringLiteral("二次复核"), QStringLiteral("自动删除")};
// Saved as text too. The first entry is what build() picks for a missing or unknown range and what
// reset_recommended() selects, so its position matters.
const QStringList SCAN_RANGES = {QStringLiteral("最近30天，最多200条"), QStringLiteral("最近7天，最多100条"),
                                 QStringLiteral("全部作品（不推荐）")};

// Any JSON number is accepted and a fraction is cut off, so 7.9 reads as 7. A missing key or a
// non-number such as "7" gives the default.
int int_setting(const ViolationSettings& s, const char* key) {
    const auto& d = DEFAULT_VIOLATION_SETTINGS()[key];
    auto it = s.find(key);
    if (it != s.end() && it->is_number()) return it->get<int>();
    return d.get<int>();
}

// Accepts only a real JSON boolean; a stored 1 or "true" gives the default.
bool bool_setting(const ViolationSettings& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_boolean() ? it->get<bool>() : DEFAULT_VIOLATION_SETTINGS()[key].get<bool>();
}

QSpinBox* spin(int low, int high, int value, QWidget* parent, const char* name) {
    auto* s = with_spec_name(new QSpinBox(parent), name);
    // The range has to come before the value: a new QSpinBox spans 0 to 99, so a daily limit of
    // 150 would be cut to 99 if it were set first.
    s->setRange(low, high);
    s->setValue(value);  // a stored value outside the range shows as the nearest bound
    return s;
}

}  // namespace

QWidget* ViolationRulesTab::build(QWidget* parent, const ViolationSettings& settings) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 14, 12, 16);

    auto* types = new QGroupBox(QStringLiteral("风险类型与默认动作"), content);
    auto* types_layout = new QVBoxLayout(types);
    rule_table = with_spec_name(readable_table(new QTableWidget(static_cast<int>(RISK_TYPES.size()), 4, types)),
                                "violation_rule_table");
    rule_table->setHorizontalHeaderLabels(
        {QStringLiteral("风险类型"), QStringLiteral("默认动作"), QStringLiteral("规则说明"), QStringLiteral("启用")});
    rule_table->verticalHeader()->setVisible(false);
    rule_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    rule_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // All seven rules show without scrolling; the action choices keep their full height.
    rule_table->verticalHeader()->setDefaultSectionSize(std::max(rule_table->verticalHeader()->defaultSectionSize(), 56));
    // With 56-pixel rows this gives 7 * 56 + 80 = 472, which beats the floor of 330; the 80 leaves
    // room beyond the rows themselves.
    rule_table->setMinimumHeight(std::max(330, rule_table->verticalHeader()->defaultSectionSize() * 7 + 80));
    const auto& actions = settings.contains("actions") ? settings["actions"] : DEFAULT_VIOLATION_SETTINGS()["actions"];
    for (int r = 0; r < static_cast<int>(RISK_TYPES.size()); ++r) {
        const std::string type(RISK_TYPES[static_cast<std::size_t>(r)]);
        rule_table->setItem(r, 0, read_only_item(q(type)));
        auto* combo = new QComboBox(rule_table);
        combo->addItems(ACTIONS);
        // Read for every type, even when a stored action wins, so each entry of RISK_TYPES needs a
        // string under the default "actions".
        const std::string fallback = DEFAULT_VIOLATION_SETTINGS()["actions"][type].get<std::string>();
        const std::string chosen =
            actions.is_object() && actions.contains(type) && actions[type].is_string() ? actions[type].get<std::string>()
                                                                                      : fallback;
        // indexOf() gives -1 for an unknown text, which would leave the combo blank and save an
        // empty action. The clamp selects the first action, record only, instead; a missing or
        // non-string action has already become the type's default.
        combo->setCurrentIndex(std::max(0, ACTIONS.indexOf(q(chosen))));
        rule_table->setCellWidget(r, 1, combo);
        // The combo for row r sits at index r, which write_into() and reset_recommended() rely on.
        // The list is appended to and not cleared here, so that holds for one build() per object.
        rule_combos.push_back(combo);
        rule_table->setItem(r, 2, read_only_item(QString::fromUtf8(DESCRIPTIONS[r])));
        auto* tick = new QTableWidgetItem();
        // Leaving out the editable and selectable flags makes the cell a bare tick box.
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        tick->setCheckState(violation_type_enabled(settings, type) ? Qt::Checked : Qt::Unchecked);
        rule_table->setItem(r, 3, tick);
    }
    types_layout->addWidget(rule_table);
    layout->addWidget(types);

    auto* safety = new QGroupBox(QStringLiteral("安全保护"), content);
    auto* form = new QFormLayout(safety);
    once_limit = spin(1, 50, int_setting(settings, "once_limit"), safety, "violation_once_limit");
    daily_limit = spin(1, 200, int_setting(settings, "daily_limit"), safety, "violation_daily_limit");
    review_minutes = spin(1, 120, int_setting(settings, "review_minutes"), safety, "violation_review_minutes");
    scan_range = with_spec_name(new QComboBox(safety), "violation_scan_range");
    scan_range->addItems(SCAN_RANGES);
    const auto range = settings.find("scan_range");
    scan_range->setCurrentIndex(
        range != settings.end() && range->is_string() ? std::max(0, SCAN_RANGES.indexOf(q(range->get<std::string>()))) : 0);
    evidence = with_spec_name(new QCheckBox(QStringLiteral("处置前保存作品标题、发布时间、风险原因和页面截图"), safety),
                              "violation_evidence");
    evidence->setChecked(bool_setting(settings, "save_evidence"));
    verify = with_spec_name(new QCheckBox(QStringLiteral("处置后重新检查结果并写入违规记录"), safety), "violation_verify");
    verify->setChecked(bool_setting(settings, "verify_action"));
    surge_pause = with_spec_name(new QCheckBox(QStringLiteral("单次异常数量超过上限时自动暂停，等待人工确认"), safety),
                                 "violation_surge_pause");
    surge_pause->setChecked(bool_setting(settings, "surge_pause"));
    form->addRow(QStringLiteral("单账号单次最多处置"), once_limit);
    form->addRow(QStringLiteral("单账号每天最多处置"), daily_limit);
    form->addRow(QStringLiteral("二次复核间隔（分钟）"), review_minutes);
    form->addRow(QStringLiteral("巡检范围"), scan_range);
    form->addRow(QStringLiteral("处置前留证"), evidence);
    form->addRow(QStringLiteral("处置结果复核"), verify);
    form->addRow(QStringLiteral("异常激增保护"), surge_pause);
    layout->addWidget(safety);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* reset = new QPushButton(QStringLiteral("恢复推荐规则"), content);
    auto* save = with_spec_name(new QPushButton(QStringLiteral("保存清理规则"), content), "violation_rules_save");
    save->setObjectName(QStringLiteral("primary"));
    // content as the context object ends the connection when the widgets go. The lambda still uses
    // this, so the tab object has to outlive any click.
    QObject::connect(reset, &QPushButton::clicked, content, [this] { reset_recommended(); });
    QObject::connect(save, &QPushButton::clicked, content, [this] {
        // Calling an empty std::function would throw, so without a handler the click does nothing.
        if (on_save) on_save();
    });
    buttons->addWidget(reset);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    layout->addStretch(1);
    // Set once the layout is in place, as QScrollArea expects; the scroll area then owns content
    // and everything in it.
    scroll->setWidget(content);
    return scroll;
}

// Changes the widgets only and does not call on_save, so the stored settings stay as they are
// until the form is saved. The default actions must be spelled exactly as in ACTIONS, because
// there is no clamp here and an unmatched text would blank the combo.
void ViolationRulesTab::reset_recommended() {
    const auto& d = DEFAULT_VIOLATION_SETTINGS();
    for (std::size_t r = 0; r < rule_combos.size(); ++r)
        rule_combos[r]->setCurrentIndex(ACTIONS.indexOf(q(d["actions"][std::string(RISK_TYPES[r])].get<std::string>())));
    once_limit->setValue(d["once_limit"].get<int>());
    daily_limit->setValue(d["daily_limit"].get<int>());
    review_minutes->setValue(d["review_minutes"].get<int>());
    scan_range->setCurrentIndex(0);
    evidence->setChecked(true);
    verify->setChecked(true);
    surge_pause->setChecked(true);
}

// Overwrites the keys this form edits and leaves any others in s alone. The values are the ones on
// display, so a stored daily limit of 500, shown as 200, is written back as 200.
void ViolationRulesTab::write_into(ViolationSettings& s) const {
    ViolationSettings actions = ViolationSettings::object();
    ViolationSettings enabled = ViolationSettings::object();
    for (int r = 0; r < rule_table->rowCount(); ++r) {
        auto* type = rule_table->item(r, 0);
        if (!type || type->text().isEmpty()) continue;
        // The visible text of the first column is the settings key, so translating or decorating
        // that cell would save the rule under a name build() does not look up.
        const std::string key = type->text().toStdString();
        actions[key] = rule_combos[static_cast<std::size_t>(r)]->currentText().toStdString();
        enabled[key] = rule_table->item(r, 3) && rule_table->item(r, 3)->checkState() == Qt::Checked;
    }
    // Both objects are replaced whole, not merged, so entries for types without a table row drop
    // out on saving.
    s["actions"] = actions;
    s["enabled"] = enabled;
    s["once_limit"] = once_limit->value();
    s["daily_limit"] = daily_limit->value();
    s["review_minutes"] = review_minutes->value();
    s["scan_range"] = scan_range->currentText().toStdString();
    s["save_evidence"] = evidence->isChecked();
    s["verify_action"] = verify->isChecked();
    s["surge_pause"] = surge_pause->isChecked();
}

}  // namespace qv
