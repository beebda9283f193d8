/*
 * Builds the publish settings form and moves its values between the controls and a JSON task
 * record. The tab builders create the controls, keep them in the public members and connect their
 * change signals to the update methods, which show, enable or recompute dependent controls.
 * collect() writes the current state, hidden and disabled controls included; load() does the
 * reverse. Combo choices are stored as their displayed text, so a renamed item no longer matches
 * older records. In timed mode the hour spin boxes also drive daily_count, which is why load()
 * fills the controls in a set order.
 */
#include "tasks/wizard_settings_step.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/prompter.h"
#include "core/base/unicode_text.h"
#include "core/workbooks/publish_schedule.h"
#include "tasks/wizard_copywriting_tab.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

using json = nlohmann::ordered_json;

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string trimmed(const QString& text) { return trim(text.toStdString()); }

QComboBox* combo(QWidget* parent, const char* name, const QStringList& items) {
    auto* box = named(new QComboBox(parent), name);
    // Filling an empty box selects its first item, so the item listed first is the default of a
    // new form. This happens before the caller connects any signal, so no update method runs for
    // it.
    box->addItems(items);
    return box;
}

// A missing key and a value that is not a string both give an empty string, so callers need no
// check of their own.
std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A stored choice that is not one of the items leaves the default.
void choose(QComboBox* box, const json& record, const char* key) {
    // The match is on the whole text. An absent key searches for an empty text, which no item has;
    // the index is then -1 and the box keeps the item it shows.
    const int index = box->findText(qs(text_of(record, key)));
    if (index >= 0) box->setCurrentIndex(index);
}

// Accepts a JSON number or a string holding a whole number: 12 and " 12 " both give 12. A missing
// key, a boolean, null or a text such as "12.5" gives the fallback. Callers clamp the result
// themselves.
long long number_of(const json& record, const char* key, long long fallback) {
    const auto it = record.find(key);
    if (it == record.end()) return fallback;
    if (it->is_number()) return it->get<long long>();
    if (it->is_string()) {
        bool ok = false;
        const long long value = qs(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return value;
    }
    return fallback;
}

// The order matters: update_mount_options() uses the position in this list as the index into its
// placeholder texts, and position 0 means that nothing is mounted. A new type needs a placeholder
// at the same position.
const QStringList MOUNT_TYPES = {QStringLiteral("不挂载"), QStringLiteral("关联小程序"), QStringLiteral("关联商品"),
                                 QStringLiteral("关联推广任务"), QStringLiteral("关联变现任务")};

}  // namespace

WizardSettingsStep::WizardSettingsStep(QDate today, WizardAiPage::Links ai_links, QWidget* parent)
    : QWidget(parent), today_(today) {
    auto* layout = section_intro(this, QStringLiteral("配置发布参数"),
                                 QStringLiteral("设置项将先写入任务表格，生成后仍可以在 Excel 中逐条修改。"));
    tabs = named(new QTabWidget(this), "settings_tabs");
    tabs->addTab(content_tab(), QStringLiteral("内容参数"));
    copywriting = new WizardCopywritingTab(std::move(ai_links), tabs);
    tabs->addTab(copywriting, QStringLiteral("文案与话题"));
    tabs->addTab(mount_tab(), QStringLiteral("挂载设置"));
    tabs->addTab(rules_tab(), QStringLiteral("发布规则"));
    layout->addWidget(tabs, 1);
    // The change signals fire only when a choice changes, not for the items selected while the
    // tabs were built, so the dependent controls get their first state here. This has to follow
    // all the tabs, as the methods dereference controls made in them.
    update_music_options();
    update_mount_options();
    update_publish_mode_options();
}

QWidget* WizardSettingsStep::content_tab() {
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);
    content_mode = combo(tab, "content_mode",
                         {QStringLiteral("视频"), QStringLiteral("自定义图文"), QStringLiteral("随机图文"), QStringLiteral("全景")});
    form->addRow(QStringLiteral("内容发布模式"), content_mode);
    // Builds a path field with its folder button and stores the field through the reference, so
    // the member is set before the row is added to the form. The returned layout has no parent
    // until addRow() takes it.
    auto folder_row = [&](QLineEdit*& edit, const char* name, const QString& title) {
        auto* row = new QHBoxLayout;
        edit = named(new QLineEdit(tab), name);
        auto* button = new QPushButton(QStringLiteral("选择文件夹"), tab);
        row->addWidget(edit, 1);
        row->addWidget(button);
        // The click handler runs long after this call has ended, so it captures a copy of the
        // field pointer and not the reference parameter.
        QLineEdit* target = edit;
        connect(button, &QPushButton::clicked, this, [this, target, title] {
            const QString folder = prompter().existing_directory(this, title, target->text());
            // An empty answer from the folder dialog keeps the path already entered.
            if (!folder.isEmpty()) target->setText(folder);
        });
        return row;
    };
    form->addRow(QStringLiteral("封面文件夹"), folder_row(horizontal_cover, "horizontal_cover", QStringLiteral("选择横封面文件夹")));
    form->addRow(QStringLiteral("PK 封面文件夹"), folder_row(vertical_cover, "vertical_cover", QStringLiteral("选择竖封面文件夹")));
    music = combo(tab, "music", {QStringLiteral("不添加音乐"), QStringLiteral("随机热门榜"), QStringLiteral("自定义搜索")});
    form->addRow(QStringLiteral("音乐设置"), music);
    music_panel = named(new QWidget(tab), "music_panel");
    auto* panel = new QVBoxLayout(music_panel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(new QLabel(QStringLiteral("自定义音乐名称（每行一个）"), music_panel));
    custom_music_names = named(new QPlainTextEdit(music_panel), "custom_music_names");
    custom_music_names->setMinimumHeight(150);
    custom_music_names->setMaximumHeight(190);
    custom_music_names->setPlaceholderText(QStringLiteral("例如：\n夏日微风\n城市夜色\n轻快旅行\n\n系统会按填写顺序循环分配，确保每条任务都有音乐。"));
    panel->addWidget(custom_music_names);
    // Added without a label, the panel spans both form columns, and hiding it takes label and
    // editor away together.
    form->addRow(music_panel);
    connect(music, &QComboBox::currentTextChanged, this, &WizardSettingsStep::update_music_options);
    return tab;
}

QWidget* WizardSettingsStep::mount_tab() {
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);
    mount_combo = combo(tab, "mount_combo", MOUNT_TYPES);
    mount_value = named(new QPlainTextEdit(tab), "mount_value");
    mount_value->setMinimumHeight(150);
    mount_value->setMaximumHeight(210);
    hotspot_edit = named(new QLineEdit(tab), "hotspot_edit");
    hotspot_edit->setPlaceholderText(QStringLiteral("可选：填写快手发布页可搜索到的热点名称"));
    location_edit = named(new QLineEdit(tab), "location_edit");
    location_edit->setPlaceholderText(QStringLiteral("可选：填写快手发布页可搜索到的地点名称"));
    form->addRow(QStringLiteral("作者服务"), mount_combo);
    form->addRow(QStringLiteral("组件 / 商品 / 任务信息"), mount_value);
    form->addRow(QStringLiteral("关联热点"), hotspot_edit);
    form->addRow(QStringLiteral("添加地点"), location_edit);
    auto* note = new QLabel(QStringLiteral("小程序组件可优先使用开放平台授权能力；商品、推广任务、变现任务、热点和地点按账号在快手创作者服务平台实际开放的能力挂载。未找到精确候选时停止该条任务，不会用相似名称代替。"),
                            tab);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    form->addRow(note);
    connect(mount_combo, &QComboBox::currentTextChanged, this, &WizardSettingsStep::update_mount_options);
    return tab;
}

QGroupBox* WizardSettingsStep::make_timed_panel(QWidget* parent) {
    auto* panel = named(new QGroupBox(QStringLiteral("定时发布 · 基于时刻"), parent), "timed_panel");
    auto* layout = new QVBoxLayout(panel);
    auto* date_row = new QHBoxLayout;
    auto* date_label = new QLabel(QStringLiteral("起始日期"), panel);
    date_label->setMinimumWidth(64);
    timed_start_date = named(new QDateEdit(panel), "timed_start_date");
    timed_start_date->setCalendarPopup(true);
    timed_start_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // The range holds 15 days, both ends included: with today the 1st, the 1st to the 15th can be
    // picked, and the 2nd is preset.
    timed_start_date->setDateRange(today_, today_.addDays(14));
    timed_start_date->setDate(today_.addDays(1));
    date_row->addWidget(date_label);
    date_row->addWidget(timed_start_date);
    date_row->addStretch(1);
    layout->addLayout(date_row);
    auto* note = new QLabel(QStringLiteral("先选择排期起始日期，再填写每个时刻每天需要发布的数量。生成表格时会把具体日期和时间写入每条视频；当天排满后自动按相同时间轴顺延到下一天。"),
                            panel);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    for (int h = 0; h < 24; ++h) {
        auto* cell = new QHBoxLayout;
        // Pads the hour to two digits, so hour 7 reads "07点".
        auto* label = new QLabel(QStringLiteral("%1点").arg(h, 2, 10, QLatin1Char('0')), panel);
        label->setMinimumWidth(60);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* spin = new QSpinBox(panel);
        // The name uses the hour without padding, such as timed_hour_7, like the keys collect()
        // writes to timed_hour_counts.
        spin->setProperty("spec_name", QStringLiteral("timed_hour_%1").arg(h));
        spin->setFixedWidth(108);
        spin->setRange(0, 30);
        spin->setSuffix(QStringLiteral(" 条"));
        // Qt shows this text in place of the number at the minimum, so an hour set to 0 reads
        // "不发".
        spin->setSpecialValueText(QStringLiteral("不发"));
        // The array index is the hour itself; collect() and load() rely on this to pair a spin box
        // with its key.
        timed_hour_spins[static_cast<std::size_t>(h)] = spin;
        cell->addWidget(label);
        cell->addWidget(spin);
        // Four rows of six hours: hour 13 lands in row 2, column 1, counted from 0.
        grid->addLayout(cell, h / 6, h % 6);
        // Connected after the range is set. The slot uses timed_summary, publish_mode and
        // daily_count, and the last is created only after this panel, so no spin box value may
        // change while the tabs are being built.
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, &WizardSettingsStep::update_timed_schedule_summary);
    }
    layout->addLayout(grid);
    timed_summary = named(new QLabel(QStringLiteral("每天计划 0 条；请至少设置一个时刻。"), panel), "timed_summary");
    timed_summary->setObjectName(QStringLiteral("muted"));
    layout->addWidget(timed_summary);
    connect(timed_start_date, &QDateEdit::dateChanged, this, &WizardSettingsStep::update_timed_schedule_summary);
    return panel;
}

QWidget* WizardSettingsStep::rules_tab() {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* tab = new QWidget(scroll);
    scroll->setWidget(tab);
    auto* form = new QFormLayout(tab);
    account_publish_mode = combo(tab, "account_publish_mode", {QStringLiteral("顺序发布"), QStringLiteral("间隔发布")});
    switch_count = named(new QSpinBox(tab), "switch_count");
    switch_count->setRange(1, 99);
    switch_count->setSuffix(QStringLiteral(" 条后切换账号"));
    // Matches the first item of account_publish_mode. The handler connected below runs only on a
    // change, so the starting state is set by hand; collection_name is treated the same way.
    switch_count->setEnabled(false);
    publish_mode = combo(tab, "publish_mode", {QStringLiteral("立即发布"), QStringLiteral("定时发布"), QStringLiteral("监控发布")});
    timed_panel = make_timed_panel(tab);
    daily_count = named(new QSpinBox(tab), "daily_count");
    daily_count->setRange(1, 99);
    // The same default as the fallback in load(); the interval text below is also repeated there.
    // Change both places together.
    daily_count->setValue(5);
    interval = named(new QLineEdit(QStringLiteral("30-50"), tab), "interval");
    delete_after_publish = named(new QCheckBox(QStringLiteral("发布成功后删除素材文件夹内对应的视频"), tab), "delete_after_publish");
    delete_after_publish->setToolTip(QStringLiteral("仅在创作者中心确认发布成功后删除该条源视频；关闭时保留原文件。"));
    collection_enabled = named(new QCheckBox(QStringLiteral("开启添加合集"), tab), "collection_enabled");
    collection_name = named(new QLineEdit(tab), "collection_name");
    collection_name->setPlaceholderText(QStringLiteral("填写创作者中心已有的合集名称"));
    collection_name->setEnabled(false);
    declaration = combo(tab, "declaration",
                        {QStringLiteral("无需添加作者声明"), QStringLiteral("内容由AI生成"), QStringLiteral("内容为个人观点或见解"),
                         QStringLiteral("内容含营销推广信息"), QStringLiteral("虚构演绎，仅供娱乐")});
    form->addRow(QStringLiteral("账号发布模式"), account_publish_mode);
    form->addRow(QStringLiteral("间隔发布数量"), switch_count);
    form->addRow(QStringLiteral("视频发布模式"), publish_mode);
    form->addRow(timed_panel);
    form->addRow(QStringLiteral("每账号每天发布"), daily_count);
    form->addRow(QStringLiteral("视频发布间隔（秒）"), interval);
    form->addRow(QStringLiteral("素材处理"), delete_after_publish);
    form->addRow(QStringLiteral("添加合集"), collection_enabled);
    form->addRow(QStringLiteral("合集名称"), collection_name);
    form->addRow(QStringLiteral("自主声明"), declaration);
    connect(account_publish_mode, &QComboBox::currentTextChanged, this,
            [this](const QString& mode) { switch_count->setEnabled(mode == QStringLiteral("间隔发布")); });
    connect(collection_enabled, &QCheckBox::toggled, collection_name, &QLineEdit::setEnabled);
    connect(publish_mode, &QComboBox::currentTextChanged, this, &WizardSettingsStep::update_publish_mode_options);
    return scroll;
}

void WizardSettingsStep::update_music_options() {
    // Hiding the panel does not clear it: names typed earlier are still collected under another
    // music mode.
    music_panel->setVisible(music->currentText() == QStringLiteral("自定义搜索"));
}

void WizardSettingsStep::update_mount_options() {
    static const QStringList placeholders = {
        QStringLiteral("不挂载时可留空"), QStringLiteral("填写小程序名称、链接或服务端返回的组件信息"),
        QStringLiteral("填写商品名称或快手商品链接"), QStringLiteral("填写推广任务名称或任务链接"),
        QStringLiteral("填写变现任务名称或任务链接")};
    // indexOf() gives -1 for a text outside the list; max() turns that into 0, the unmounted case,
    // and keeps the placeholder index in range.
    const int index = std::max(0, MOUNT_TYPES.indexOf(mount_combo->currentText()));
    // Only editing is blocked; text already in the field stays and is still collected.
    mount_value->setEnabled(index != 0);
    mount_value->setPlaceholderText(placeholders[index]);
}

void WizardSettingsStep::update_publish_mode_options() {
    const bool timed = publish_mode->currentText() == QStringLiteral("定时发布");
    timed_panel->setVisible(timed);
    // In timed mode the daily count follows from the hours, so it can't be typed. On leaving that
    // mode the field opens again with the last computed number.
    daily_count->setEnabled(!timed);
    update_timed_schedule_summary();
}

// Sums the hours of one day for one account. With 30 as the limit per hour, the result lies
// between 0 and 720.
int WizardSettingsStep::timed_day_total() const {
    int total = 0;
    for (const auto* spin : timed_hour_spins) total += spin->value();
    return total;
}

void WizardSettingsStep::update_timed_schedule_summary() {
    const int total = timed_day_total();
    // With no hour set, daily_count keeps its value, since its range starts at 1 and can't express
    // zero.
    if (total <= 0) {
        timed_summary->setText(QStringLiteral("每天计划 0 条；请至少设置一个时刻。"));
        return;
    }
    timed_summary->setText(QStringLiteral("从 %1 开始，每账号每天计划 %2 条；生成表格时自动写入每条视频的具体发布时间。")
                               .arg(timed_start_date->date().toString(QStringLiteral("yyyy-MM-dd")))
                               .arg(total));
    // Hours may change while another mode is chosen, as when load() fills them, and then
    // daily_count is the operator's own number. In timed mode 3 at hour 8 and 4 at hour 20 give 7,
    // while a total of 120 is held at the field's maximum of 99.
    if (publish_mode->currentText() == QStringLiteral("定时发布")) daily_count->setValue(std::min(99, total));
}

// The record is an ordered JSON object, so new keys appear in the order of these assignments.
// Moving a line changes the key order of a new record.
void WizardSettingsStep::collect(json& record, long long material_count) const {
    record["content_mode"] = content_mode->currentText().toStdString();
    record["horizontal_cover"] = trimmed(horizontal_cover->text());
    record["vertical_cover"] = trimmed(vertical_cover->text());
    record["music_mode"] = music->currentText().toStdString();
    // Starts as an explicit array, so a list without names is written as [] and not as null. The
    // pool items and the hour object below are started the same way.
    json names = json::array();
    for (const auto& line : custom_music_names->toPlainText().split(QLatin1Char('\n'))) {
        const auto name = trimmed(line);
        // Blank lines are dropped and the order is kept; a name entered twice stays twice.
        if (!name.empty()) names.push_back(name);
    }
    record["music_names"] = names;
    record["caption"] = trimmed(copywriting->caption_edit->toPlainText());
    record["topic"] = trimmed(copywriting->topic_edit->toPlainText());
    record["copywriting_mode"] = copywriting->copywriting_mode().toStdString();
    record["copywriting_strategy"] = copywriting->copy_strategy->currentText().toStdString();
    json items = json::array();
    for (const auto& item : copywriting->copywriting_items_from_table()) items.push_back(item);
    record["copywriting_items"] = items;
    // The AI page writes its own sub-object; the caller's material count is only passed through to
    // it.
    record["ai_copywriting"] = copywriting->ai->collect(material_count);
    record["mount"] = mount_combo->currentText().toStdString();
    record["mount_value"] = trimmed(mount_value->toPlainText());
    record["hotspot"] = trimmed(hotspot_edit->text());
    record["location"] = trimmed(location_edit->text());
    record["account_publish_mode"] = account_publish_mode->currentText().toStdString();
    record["switch_count"] = switch_count->value();
    record["publish_mode"] = publish_mode->currentText().toStdString();
    json hours = json::object();
    for (int h = 0; h < 24; ++h) {
        const int count = timed_hour_spins[static_cast<std::size_t>(h)]->value();
        // Only hours with a count are written, under unpadded string keys: 3 at hour 8 and 4 at
        // hour 20 give {"8":3,"20":4}. load() reads an absent hour as 0.
        if (count > 0) hours[std::to_string(h)] = count;
    }
    record["timed_hour_counts"] = hours;
    record["timed_start_date"] = timed_start_date->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    record["daily_count"] = daily_count->value();
    record["interval"] = interval->text().toStdString();
    record["delete_after_publish"] = delete_after_publish->isChecked();
    record["collection_enabled"] = collection_enabled->isChecked();
    record["collection_name"] = trimmed(collection_name->text());
    record["declaration"] = declaration->currentText().toStdString();
}

// The record must be a JSON object, as value() throws on any other kind. Single entries of the
// wrong type fall back instead: texts become empty, numbers take their default and unknown choices
// are skipped.
void WizardSettingsStep::load(const json& record) {
    choose(content_mode, record, "content_mode");
    horizontal_cover->setText(qs(text_of(record, "horizontal_cover")));
    vertical_cover->setText(qs(text_of(record, "vertical_cover")));
    choose(music, record, "music_mode");
    QStringList names;
    if (auto it = record.find("music_names"); it != record.end() && it->is_array()) {
        for (const auto& name : *it) {
            if (name.is_string()) names << qs(name.get<std::string>());
        }
    }
    custom_music_names->setPlainText(names.join(QLatin1Char('\n')));
    copywriting->caption_edit->setPlainText(qs(text_of(record, "caption")));
    copywriting->topic_edit->setPlainText(qs(text_of(record, "topic")));
    copywriting->set_copywriting_mode(qs(text_of(record, "copywriting_mode")));
    choose(copywriting->copy_strategy, record, "copywriting_strategy");
    std::vector<CopywritingItem> items;
    if (auto it = record.find("copywriting_items"); it != record.end() && it->is_array()) {
        for (const auto& item : *it) {
            try {
                items.push_back(item.get<CopywritingItem>());
            } catch (const std::exception&) {
                // An unreadable stored item is left out; the rest of the pool still loads.
            }
        }
    }
    copywriting->set_copywriting_items(items);
    if (auto it = record.find("ai_copywriting"); it != record.end()) copywriting->ai->load(*it);
    choose(mount_combo, record, "mount");
    mount_value->setPlainText(qs(text_of(record, "mount_value")));
    hotspot_edit->setText(qs(text_of(record, "hotspot")));
    location_edit->setText(qs(text_of(record, "location")));
    choose(account_publish_mode, record, "account_publish_mode");
    // Clamped while still 64 bits wide, before the cast to int: a stored 4294967297 becomes 99,
    // whereas casting first could turn it into 1.
    switch_count->setValue(static_cast<int>(std::clamp(number_of(record, "switch_count", 1), 1LL, 99LL)));
    // This may already run the update methods with hours that are not loaded yet; the calls at the
    // end settle the result.
    choose(publish_mode, record, "publish_mode");
    const QDate start = QDate::fromString(qs(text_of(record, "timed_start_date")), QStringLiteral("yyyy-MM-dd"));
    // A missing or unreadable date becomes tomorrow. A readable one outside the field's range is
    // bounded by it, so a date already past shows as today.
    timed_start_date->setDate(start.isValid() ? start : today_.addDays(1));
    // The contains() check is required: operator[] on a const object must not be given a missing
    // key.
    const json hours = record.contains("timed_hour_counts") ? record["timed_hour_counts"] : json::object();
    for (int h = 0; h < 24; ++h) {
        const auto count = hours.is_object() ? number_of(hours, std::to_string(h).c_str(), 0) : 0;
        timed_hour_spins[static_cast<std::size_t>(h)]->setValue(static_cast<int>(std::clamp(count, 0LL, 30LL)));
    }
    // Has to follow the hour loop, because in timed mode each changed hour overwrites daily_count
    // with a partial sum. In the other modes the stored number set here stands.
    daily_count->setValue(static_cast<int>(std::clamp(number_of(record, "daily_count", 5), 1LL, 99LL)));
    const auto stored_interval = text_of(record, "interval");
    interval->setText(stored_interval.empty() ? QStringLiteral("30-50") : qs(stored_interval));
    // The type is tested first because get<bool>() throws on anything but a boolean; a stored text
    // "true" therefore counts as off.
    delete_after_publish->setChecked(record.value("delete_after_publish", json(false)).is_boolean() &&
                                     record.value("delete_after_publish", json(false)).get<bool>());
    const bool collect_on = record.value("collection_enabled", json(false)).is_boolean() &&
                            record.value("collection_enabled", json(false)).get<bool>();
    // A change here emits toggled, which enables or disables collection_name; the name itself is
    // loaded either way.
    collection_enabled->setChecked(collect_on);
    collection_name->setText(qs(text_of(record, "collection_name")));
    choose(declaration, record, "declaration");
    // Needed even after the choices above, since a box that kept its item sent no signal. In timed
    // mode the last call also recomputes daily_count: with hours totalling 7 and a stored count of
    // 5, the field ends at 7.
    update_music_options();
    update_mount_options();
    update_publish_mode_options();
}

}  // namespace qv
