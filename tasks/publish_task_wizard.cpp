/*
 * Runs the four-step dialog that creates a publishing task or edits the settings of an existing
 * one. The member step is the single source for what is shown: back and next change it, and
 * update_step redraws the page, the captions and the buttons from it. The last step gathers the
 * settings into one JSON record, checks it, and passes it either to the creation of new workbooks
 * or to the update of existing ones; in both cases the workbooks are written before the store.
 * Editing uses the same pages, with accounts and material fixed to what the task already has.
 */
#include "tasks/publish_task_wizard.h"

#include <algorithm>
#include <set>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "console/prompter.h"
#include "core/base/unicode_text.h"
#include "core/store/json_store.h"
#include "core/workbooks/publish_schedule.h"
#include "core/workbooks/task_service.h"
#include "tasks/wizard_cloud_page.h"
#include "tasks/wizard_copywriting_tab.h"
#include "tasks/wizard_material_step.h"
#include "tasks/wizard_settings_step.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A missing key and a value that is no string both read as empty text, so callers need only one
// test. The record has to be a JSON object, as find looks up nothing in other kinds.
std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The order has to match the pages added to the stack in the constructor, since update_step uses
// the same index for both.
const QStringList STEP_NAMES = {QStringLiteral("基本信息"), QStringLiteral("选择账号"), QStringLiteral("选择素材"),
                                QStringLiteral("发布设置")};

}  // namespace

// The order of construction matters: the first two pages create the widgets that the material
// step's callbacks read, and the settings step's callback reads the material step. Stored values
// are loaded only when all pages exist, and update_step comes last to draw the state reached by
// then.
PublishTaskDialog::PublishTaskDialog(TaskService& task_service, JsonStore* store, BackgroundTasks& tasks,
                                     std::vector<Account> accounts, QWidget* parent, std::optional<Edit> edit)
    : QDialog(parent), task_service_(task_service), store_(store), accounts_(std::move(accounts)), edit_(std::move(edit)) {
    const QString title = editing() ? QStringLiteral("编辑发布任务设置") : QStringLiteral("新建发布任务");
    setWindowTitle(title);
    resize(1120, 860);
    setMinimumSize(1000, 760);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("title"));
    step_text = named(new QLabel(this), "step_text");
    step_text->setObjectName(QStringLiteral("muted"));
    step_bar = named(new QLabel(this), "step_bar");
    step_bar->setStyleSheet(QStringLiteral("background: #f7f8fb; padding: 18px; border-radius: 8px; color: #6d778b; font-weight: 600;"));
    layout->addWidget(heading);
    layout->addWidget(step_text);
    layout->addWidget(step_bar);

    pages = new QStackedWidget(this);
    // The position in the stack is the step number: 0 basic data, 1 accounts, 2 material, 3
    // settings. The tests on step in next, update_step and the callback below rely on it.
    pages->addWidget(basic_page());
    pages->addWidget(accounts_page());
    // Gets functions instead of values, so each call sees the accounts, name, step and source as
    // they are at that moment, also after the operator went back and changed them.
    material = new WizardMaterialStep(task_service_, tasks,
                                      {[this] { return selected_accounts(); }, [this] { return task_name->text().trimmed(); },
                                       [this] { return step == 2; }, [this] { return cloud_source_radio->isChecked(); },
                                       store_},
                                      pages);
    pages->addWidget(material);
    settings = new WizardSettingsStep(QDate::currentDate(), {store_, &tasks, [this] { return material->files; }}, pages);
    pages->addWidget(settings);
    layout->addWidget(pages, 1);

    auto* footer = new QHBoxLayout;
    note = named(new QLabel(this), "note");
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    note->setMinimumHeight(50);
    back_button = named(new QPushButton(QStringLiteral("取消"), this), "back");
    next_button = named(new QPushButton(QStringLiteral("下一步 →"), this), "next");
    next_button->setObjectName(QStringLiteral("primary"));
    footer->addWidget(note, 1);
    footer->addWidget(back_button);
    footer->addWidget(next_button);
    layout->addLayout(footer);

    connect(back_button, &QPushButton::clicked, this, &PublishTaskDialog::back);
    connect(next_button, &QPushButton::clicked, this, &PublishTaskDialog::next);
    // Both sources of background work lead to the same slot, which looks at both of them again;
    // the end of one therefore does not unlock the button while the other is still running.
    connect(material, &WizardMaterialStep::busy_changed, this, &PublishTaskDialog::update_busy);
    connect(settings->copywriting->ai, &WizardAiPage::busy_changed, this, &PublishTaskDialog::update_busy);
    // Completes what next began: for a cloud source without a current snapshot, next starts one
    // and returns without moving, and this signal makes the step once the material has arrived.
    connect(material, &WizardMaterialStep::cloud_material_ready, this, [this] {
        ++step;
        update_step();
    });
    for (auto* radio : {local_source_radio, cloud_source_radio})
        connect(radio, &QRadioButton::toggled, material, &WizardMaterialStep::update_material_source);
    // The local source was ticked while its page was being built, before these connections
    // existed, so the first state has to be applied by hand.
    material->update_material_source();

    if (editing()) {
        // A batch that is no object counts as an empty one, so the lookups below find nothing and
        // take their defaults.
        json record = edit_->batch.is_object() ? edit_->batch : json::object();
        json merged = json::object();
        merged["account_publish_mode"] = text_of(record, "mode").empty() ? "顺序发布" : text_of(record, "mode");
        merged["switch_count"] = record.value("switch_count", json(1));
        // Stored settings are laid over the two values taken from the batch. If the batch says
        // "间隔发布" and the settings hold account_publish_mode "顺序发布", the page loads "顺序发布"; the
        // batch counts only where the settings lack the key.
        for (const auto& [key, value] : edit_->settings.items()) merged[key] = value;
        settings->load(merged);
        const auto batch_name = text_of(record, "batch_name");
        // Without a batch name the workbook's file name, less its extension, is offered.
        task_name->setText(qs(batch_name.empty() ? edit_->path.stem().string() : batch_name));
        prepare_edit_flow();
    }
    update_step();
    if (editing()) task_name->setFocus();
}

QWidget* PublishTaskDialog::basic_page() {
    auto* page = new QWidget;
    auto* layout = section_intro(page, QStringLiteral("填写任务基本信息"), QStringLiteral("任务名称用于后续查找和区分不同发布计划。"));
    auto* form = new QFormLayout;
    task_name = named(new QLineEdit(page), "task_name");
    task_name->setPlaceholderText(QStringLiteral("例如：7月新品矩阵推广"));
    form->addRow(QStringLiteral("任务名称"), task_name);
    auto* sources = new QHBoxLayout;
    local_source_radio = named(new QRadioButton(QStringLiteral("本地电脑素材\n扫描电脑文件夹及子目录"), page), "local_source_radio");
    cloud_source_radio = named(new QRadioButton(QStringLiteral("云端剪辑素材\n同步云端已完成成片"), page), "cloud_source_radio");
    auto* group = new QButtonGroup(page);
    for (auto* radio : {local_source_radio, cloud_source_radio}) {
        style_choice_card(radio, 12, "16px");
        radio->setMinimumHeight(64);
        group->addButton(radio);
        sources->addWidget(radio, 1);
    }
    // Sets the default source. An edit leaves this tick alone, so there the radio buttons do not
    // tell the task's real source; generate takes it from the stored settings instead.
    local_source_radio->setChecked(true);
    form->addRow(QStringLiteral("内容来源"), sources);
    layout->addLayout(form);
    layout->addStretch(1);
    return page;
}

QWidget* PublishTaskDialog::accounts_page() {
    auto* page = new QWidget;
    auto* layout = section_intro(page, QStringLiteral("选择发布账号"), QStringLiteral("同一账号内部顺序发布，不同账号按照并发数量自动运行。"));
    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("账号分组"), page));
    wizard_group = named(new QComboBox(page), "wizard_group");
    // The set removes duplicates and sorts the group names, so each group appears once after the
    // entry for all groups.
    std::set<std::string> groups;
    for (const auto& account : accounts_) groups.insert(account.group);
    wizard_group->addItem(QStringLiteral("全部分组"));
    for (const auto& group : groups) wizard_group->addItem(qs(group));
    auto* all = named(new QPushButton(QStringLiteral("全选"), page), "select_all");
    auto* none = named(new QPushButton(QStringLiteral("取消全选"), page), "select_none");
    selected_count = named(new QLabel(page), "selected_count");
    selected_count->setObjectName(QStringLiteral("muted"));
    controls->addWidget(wizard_group);
    controls->addWidget(all);
    controls->addWidget(none);
    controls->addStretch(1);
    controls->addWidget(selected_count);
    layout->addLayout(controls);

    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    for (const auto& account : accounts_) {
        auto* card = new QFrame(list);
        card->setObjectName(QStringLiteral("card"));
        auto* row = new QHBoxLayout(card);
        auto* box = new QCheckBox(card);
        box->setProperty("spec_name", QStringLiteral("account_check"));
        box->setProperty("account_name", qs(account.name));
        // Only accounts whose login is in order start ticked; the operator may tick others. In an
        // edit prepare_edit_flow replaces these ticks.
        box->setChecked(account.status == "登录正常");
        auto* avatar = new QLabel(qs(account.name).left(1), card);
        avatar->setFixedSize(38, 38);
        avatar->setAlignment(Qt::AlignCenter);
        avatar->setStyleSheet(QStringLiteral("background: #ff5954; color: white; border-radius: 9px; font-weight: 700;"));
        // The label shows rich text, so the values are escaped; a name containing "<" would
        // otherwise be read as markup and partly vanish.
        auto* text = new QLabel(QStringLiteral("<b>%1</b><br><span style=\"color:#8c95a6\">%2 · %3</span>")
                                    .arg(qs(account.name).toHtmlEscaped(), qs(account.group).toHtmlEscaped(),
                                         qs(account.status).toHtmlEscaped()),
                                card);
        auto* window = new QLabel(QStringLiteral("无窗口"), card);
        window->setObjectName(QStringLiteral("muted"));
        row->addWidget(box);
        row->addWidget(avatar);
        row->addWidget(text, 1);
        row->addWidget(window);
        rows->addWidget(card);
        // Keeps a copy of the account next to the pointers to its box and card, so later steps do
        // not have to look accounts up by name.
        account_checks.push_back({box, account, card});
        connect(box, &QCheckBox::toggled, this, &PublishTaskDialog::update_selected_count);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    // Connected after the groups were added, because the first entry put into the combo box
    // already changes its current text.
    connect(wizard_group, &QComboBox::currentTextChanged, this, &PublishTaskDialog::filter_wizard_accounts);
    connect(all, &QPushButton::clicked, this, [this] { set_visible_accounts_checked(true); });
    connect(none, &QPushButton::clicked, this, [this] { set_visible_accounts_checked(false); });
    update_selected_count();
    return page;
}

// Goes by the ticks alone: accounts hidden by the group filter are included, and so are disabled
// boxes, on which editing depends. The result keeps the order of the account list.
std::vector<Account> PublishTaskDialog::selected_accounts() const {
    std::vector<Account> out;
    for (const auto& check : account_checks) {
        if (check.box->isChecked()) out.push_back(check.account);
    }
    return out;
}

// Only hides or shows the cards. Ticks in hidden groups remain, so accounts from several groups
// can be collected one filter after another.
void PublishTaskDialog::filter_wizard_accounts() {
    const QString group = wizard_group->currentText();
    for (auto& check : account_checks) {
        check.row->setVisible(group == QStringLiteral("全部分组") || group == qs(check.account.group));
    }
    update_selected_count();
}

void PublishTaskDialog::set_visible_accounts_checked(bool checked) {
    for (auto& check : account_checks) {
        // isHidden asks about the card's own state. isVisible would also be false whenever the
        // page around it is not on screen, and then nothing would be changed. Cards filtered out
        // keep their ticks.
        if (!check.row->isHidden()) check.box->setChecked(checked);
    }
    update_selected_count();
}

void PublishTaskDialog::update_selected_count() {
    selected_count->setText(QStringLiteral("已选择 %1 个账号").arg(static_cast<long long>(selected_accounts().size())));
}

// Has to follow every change of step, as page, captions and buttons are all derived from it here.
// Entering the material or settings step also refreshes what depends on earlier answers, so going
// back and forward again does not show stale values.
void PublishTaskDialog::update_step() {
    pages->setCurrentIndex(step);
    QString text = QStringLiteral("第 %1 步，共 4 步").arg(step + 1);
    if (editing()) text += QStringLiteral(" · 正在编辑：") + qs(edit_->path.filename().string());
    step_text->setText(text);
    QStringList marks;
    for (int i = 0; i < STEP_NAMES.size(); ++i) {
        // Finished steps get a tick and the others their number: with step = 2 the bar shows ✓, ✓,
        // 3, 4. The current step is not marked apart from the steps after it.
        marks << (i < step ? QStringLiteral("✓") : QString::number(i + 1)) + QStringLiteral("  ") + STEP_NAMES[i];
    }
    step_bar->setText(marks.join(QStringLiteral("     ")));
    back_button->setText(step == 0 ? QStringLiteral("取消") : QStringLiteral("上一步"));
    if (step == 3) {
        next_button->setText(editing() ? QStringLiteral("保存任务设置") : QStringLiteral("确认设置并生成任务表格 →"));
        note->setText(editing() ? QStringLiteral("保存后将更新本批任务的未发布行，已发布进度和素材分配保持不变。")
                                : QStringLiteral("确认后将在“任务表格目录”内按任务名称生成一份 Excel；多个账号写入同一表格。"));
    } else {
        next_button->setText(QStringLiteral("下一步 →"));
        note->clear();
    }
    // The split follows the accounts ticked now, also when the operator came back to change them.
    if (step == 2) material->refresh_allocation();
    // The count and the model choices depend on things that may have changed since the page was
    // last shown, so both are worked out again on each entry.
    if (step == 3) {
        settings->copywriting->ai->update_ai_generation_count();
        settings->copywriting->ai->refresh_ai_model_choices(settings->copywriting->ai->ticked_providers());
    }
    update_busy();
}

// True while either the material step or the text generation is at work. It holds back next only;
// going back or cancelling remains possible.
bool PublishTaskDialog::busy() const { return material->busy() || settings->copywriting->ai->running(); }

void PublishTaskDialog::update_busy() { next_button->setEnabled(!busy()); }

// On the first step the same button cancels the dialog, so step does not drop below 0.
void PublishTaskDialog::back() {
    if (step == 0) {
        reject();
        return;
    }
    --step;
    update_step();
}

// Checks only what the current step asks for and moves on if that holds. A step may also stay put
// without a warning from here, when a cloud snapshot has just been started or a local scan returns
// false. The last step does not advance but generates.
void PublishTaskDialog::next() {
    if (busy()) return;
    if (step == 0 && task_name->text().trimmed().isEmpty()) {
        prompter().warning(this, QStringLiteral("缺少任务名称"), QStringLiteral("请填写任务名称。"));
        return;
    }
    if (step == 1 && selected_accounts().empty()) {
        prompter().warning(this, QStringLiteral("未选择账号"), QStringLiteral("请至少选择一个发布账号。"));
        return;
    }
    if (step == 2) {
        // An edit neither scans nor synchronises: it works with the files the task already has,
        // and without any there is nothing to set rules for.
        if (editing()) {
            if (material->files.empty()) {
                prompter().warning(this, QStringLiteral("任务素材为空"), QStringLiteral("当前任务没有可编辑的素材记录，请检查任务表格。"));
                return;
            }
        } else if (cloud_source_radio->isChecked()) {
            // A fresh snapshot moves the wizard on by itself once it is accepted.
            if (!material->cloud->snapshot_current()) {
                material->cloud->start_cloud_snapshot();
                return;
            }
        } else if (!material->scan()) {
            return;
        }
    }
    if (step == 3) {
        generate();
        return;
    }
    ++step;
    update_step();
}

// Holds the source type and whatever the settings step writes. The folder and the cloud lists are
// not yet in it; generate adds them, because they are obtained differently for new and edited
// tasks.
json PublishTaskDialog::collect_settings() const {
    json record = json::object();
    const bool cloud = cloud_source_radio->isChecked();
    record["source_type"] = cloud ? "cloud" : "local";
    record["source_label"] = cloud ? "云端剪辑素材" : "本地电脑素材";
    settings->collect(record, static_cast<long long>(material->files.size()));
    return record;
}

// Maps the settings to values keyed by the workbook's column headings. Caption and topic are
// filled only in the mode "手动统一"; in the other modes they stay empty and the texts travel
// separately as the copywriting pool.
json PublishTaskDialog::defaults_from_settings(const json& record) {
    const bool manual = text_of(record, "copywriting_mode") == "手动统一";
    // Both an empty value and "不挂载" mean that nothing is mounted. The mount columns are then
    // cleared even if a value is left over in the settings.
    const bool mounted = !text_of(record, "mount").empty() && text_of(record, "mount") != "不挂载";
    json defaults = json::object();
    defaults["视频/图片描述(非必填)"] = manual ? text_of(record, "caption") : "";
    defaults["视频/图片话题(非必填)"] = manual ? text_of(record, "topic") : "";
    defaults["发布时间"] = text_of(record, "publish_mode");
    // Only the random mode writes something here. With "自定义搜索" the column default is empty, and
    // the names are passed on separately by create_task and save_edit.
    defaults["音乐"] = text_of(record, "music_mode") == "随机热门榜" ? "random" : "";
    defaults["封面路径(非必填)"] = text_of(record, "horizontal_cover");
    defaults["PK封面路径(非必填)"] = text_of(record, "vertical_cover");
    defaults["作者服务(非必填)"] = mounted ? text_of(record, "mount") : "";
    defaults["小程序/商品/任务(非必填)"] = mounted ? text_of(record, "mount_value") : "";
    defaults["关联热点(非必填)"] = text_of(record, "hotspot");
    defaults["作者声明(非必填)"] = text_of(record, "declaration");
    defaults["添加地点(非必填)"] = text_of(record, "location");
    return defaults;
}

// Tests the rules in order and stops at the first one broken, so the operator sees one box at a
// time. The record is const, where indexing a missing key is undefined: the lists and timing
// values read with brackets must have been written by collect_settings whenever their mode is
// chosen.
bool PublishTaskDialog::check_settings(const json& record) {
    const auto warn = [this](const char* title, const char* text) {
        prompter().warning(this, QString::fromUtf8(title), QString::fromUtf8(text));
        return false;
    };
    const auto accounts = selected_accounts();
    // Publishing in turns needs someone to take turns with, so a single account is refused.
    if (text_of(record, "account_publish_mode") == "间隔发布" && accounts.size() < 2)
        return warn("账号数量不足", "间隔发布至少需要选择 2 个账号；如只有一个账号，请选择“顺序发布”。");
    if (text_of(record, "music_mode") == "自定义搜索" && record["music_names"].empty())
        return warn("缺少音乐名称", "选择“自定义搜索”后，请至少填写一个音乐名称，每行填写一个。");
    if (text_of(record, "copywriting_mode") != "手动统一" && record["copywriting_items"].empty())
        return warn("文案池为空", "当前选择了批量文案模式，请先导入或生成文案，并在预览表中确认内容。");
    if (text_of(record, "publish_mode") == "定时发布") {
        // The sum over all times of day; from 1 to 99 is accepted.
        const int total = settings->timed_day_total();
        if (total == 0) return warn("缺少定时时刻", "选择“定时发布”后，请至少在一个时刻填写发送数量。");
        if (total > 99) return warn("每天数量过多", "基于时刻设置的每天发布总数不能超过 99 条。");
        const auto n = static_cast<long long>(material->files.size());
        // At least 1, so the division below holds even if no account is ticked, which can happen
        // in an edit when the stored names no longer match an account.
        const auto k = std::max<long long>(1, static_cast<long long>(accounts.size()));
        try {
            // A trial run: the result is dropped and only an exception counts. The number is the
            // largest share of one account, rounded up: 10 files for 3 accounts give (10 + 2) / 3
            // = 4. If that many posts fit into the schedule, the smaller shares do too.
            build_timed_publish_schedule(record["timed_hour_counts"], (n + k - 1) / k, task_service_.clock(),
                                         record["timed_start_date"]);
        } catch (const std::exception& e) {
            prompter().warning(this, QStringLiteral("定时排期不足"), QString::fromUtf8(e.what()));
            return false;
        }
    }
    if (text_of(record, "mount") != "不挂载" && text_of(record, "mount_value").empty())
        return warn("缺少挂载信息", "选择作者服务后，请填写对应的小程序、商品或任务信息。");
    if (record.value("collection_enabled", json(false)) == json(true) && text_of(record, "collection_name").empty())
        return warn("缺少合集名称", "开启添加合集后，请填写创作者中心已有的合集名称。");
    return true;
}

// Completes the record with its source data and then checks it; only a record that passes reaches
// the workbooks. A failed check leaves the dialog on the settings page with all entries kept.
void PublishTaskDialog::generate() {
    json record = collect_settings();
    if (editing()) {
        const json& stored = edit_->settings;
        // The stored source replaces what collect_settings read from the radio buttons, which do
        // not follow the edited task. Settings without these keys count as local material with
        // empty cloud lists.
        record["source_type"] = stored.contains("source_type") ? stored["source_type"] : json("local");
        record["source_label"] = stored.contains("source_label") ? stored["source_label"] : json("本地电脑素材");
        record["source_folder"] =
            stored.contains("source_folder") ? stored["source_folder"] : json(material->folder_path->text().toStdString());
        record["cloud_items"] = stored.contains("cloud_items") ? stored["cloud_items"] : json::array();
        record["cloud_task_ids"] = stored.contains("cloud_task_ids") ? stored["cloud_task_ids"] : json::array();
    } else if (cloud_source_radio->isChecked()) {
        record["source_folder"] = "";
        json items = json::array();
        json ids = json::array();
        std::set<std::string> seen;
        for (const auto& item : material->cloud->cloud_items) {
            json entry = item.to_json();
            // Taken before the entry is added, so it equals the entry's position, counted from 0.
            entry["row_index"] = static_cast<long long>(items.size());
            items.push_back(entry);
            // Collects each task id once, in the order first seen, and skips empty ones. Items
            // with the ids A, A, B give rows 0, 1, 2 but only the ids A and B.
            if (!item.task_id.empty() && seen.insert(item.task_id).second) ids.push_back(item.task_id);
        }
        record["cloud_items"] = items;
        record["cloud_task_ids"] = ids;
    } else {
        record["source_folder"] = trim(material->folder_path->text().toStdString());
        record["cloud_items"] = json::array();
        record["cloud_task_ids"] = json::array();
    }
    if (!check_settings(record)) return;
    if (editing()) save_edit(record);
    else create_task(record);
}

// Writes the workbooks, registers them in the store as one batch, and closes the dialog only after
// both have succeeded. An exception from either is shown, and the dialog stays open with its
// entries.
void PublishTaskDialog::create_task(const json& record) {
    const auto accounts = selected_accounts();
    const std::string name = trim(task_name->text().toStdString());
    TaskGeneration request;
    // Empty for cloud material; the files themselves go along in scanned_files for both sources.
    request.folder = text_of(record, "source_folder");
    request.accounts = accounts;
    request.defaults = defaults_from_settings(record);
    if (text_of(record, "music_mode") == "自定义搜索") request.music_names = record["music_names"].get<std::vector<std::string>>();
    request.task_name = name;
    request.task_settings = record;
    request.scanned_files = material->files;
    // Read from the preview table, so changes the operator made to the texts there are included.
    request.copywriting_items = settings->copywriting->copywriting_items_from_table();
    request.copywriting_strategy = text_of(record, "copywriting_strategy");
    std::map<std::string, fs::path> written;
    std::vector<std::string> names;
    try {
        written = task_service_.generate(request);
        for (const auto& [safe, path] : written) names.push_back(path.filename().string());
        // The store is optional; without one the workbooks are still written, but no batch or
        // progress is recorded.
        if (store_) {
            std::vector<std::string> account_names;
            for (const auto& account : accounts) account_names.push_back(account.name);
            store_->register_task_batch(name, names, text_of(record, "account_publish_mode"), record["switch_count"],
                                        record, account_names);
            for (const auto& file : names) {
                // Progress is kept under the file name. Resetting it keeps counts left by an
                // earlier task of the same name from making the new rows look finished; the daily
                // counts are reset for each account likewise.
                store_->reset_task_progress(file, static_cast<long long>(material->files.size()));
                for (const auto& account : account_names) store_->reset_task_daily_published(file, account);
            }
        }
    } catch (const std::exception& e) {
        prompter().critical(this, QStringLiteral("生成失败"), QString::fromUtf8(e.what()));
        return;
    }
    QString text = QStringLiteral("已保存到：\n") + qs(task_service_.task_dir.string()) + QStringLiteral("\n\n");
    for (const auto& file : names) text += qs(file) + QLatin1Char('\n');
    text += QStringLiteral("\n表格内包含 %1 个快手账号。").arg(static_cast<long long>(accounts.size()));
    prompter().information(this, QStringLiteral("生成完成"), text);
    accept();
}

// Applies one set of rules to every workbook of the batch, then to the store, and finally tells
// the caller. Since all three stages share one try block, a workbook that cannot be written
// prevents the store from taking over settings the files do not have.
void PublishTaskDialog::save_edit(const json& record) {
    std::vector<std::string> members;
    if (auto it = edit_->batch.find("members"); it != edit_->batch.end() && it->is_array()) {
        for (const auto& member : *it) {
            // Members whose file is gone are skipped, so one deleted workbook does not block the
            // edit of the rest.
            if (member.is_string() && fs::exists(task_service_.task_dir / member.get<std::string>()))
                members.push_back(member.get<std::string>());
        }
    }
    // Covers a task without a batch as well as a batch with no member left on disk.
    if (members.empty()) members.push_back(edit_->path.filename().string());
    try {
        const json defaults = defaults_from_settings(record);
        // Stays unset unless names were entered for a custom search, which lets the update tell
        // "no names given" from a list.
        std::optional<std::vector<std::string>> music;
        if (text_of(record, "music_mode") == "自定义搜索") music = record["music_names"].get<std::vector<std::string>>();
        const auto pool = settings->copywriting->copywriting_items_from_table();
        for (const auto& member : members) {
            // Collected anew for each member, because row ids count within one workbook. Without a
            // store the set is empty, and no row is reported to the updates as done.
            std::set<long long> completed;
            if (store_) {
                const json progress = store_->task_progress_snapshot(member);
                for (const auto& id : progress["completed"]) completed.insert(id.get<long long>());
            }
            const fs::path path = task_service_.task_dir / member;
            task_service_.update_task_defaults(path, defaults, completed, music, 0, pool,
                                               text_of(record, "copywriting_strategy"));
            task_service_.update_task_publish_schedule(path, record, completed);
        }
        if (store_) {
            // The batch is found by the name of the edited file; the text of the name field goes
            // along as its new name.
            store_->update_task_batch_settings(edit_->path.filename().string(), record,
                                               text_of(record, "account_publish_mode"), record["switch_count"],
                                               trim(task_name->text().toStdString()));
            for (const auto& member : members) store_->clear_task_error(member);
        }
        // An optional callback, called with the full path of each member only after files and
        // store have both been updated.
        if (edit_->mark_stopped) {
            for (const auto& member : members) edit_->mark_stopped(task_service_.task_dir / member);
        }
    } catch (const std::exception& e) {
        prompter().critical(this, QStringLiteral("保存失败"),
                            QString::fromUtf8(e.what()) + QStringLiteral("\n\n如任务 Excel 正在打开，请先保存并关闭 Excel 后重试。"));
        return;
    }
    prompter().information(this, QStringLiteral("保存完成"), QStringLiteral("任务发布规则已保存。"));
    accept();
}

// Fixes what an edit may not change: the accounts are ticked from the stored batch and locked, and
// the material step is frozen with the task's folder, row total and file name. Needs the widgets
// of all pages, so the constructor calls it late.
void PublishTaskDialog::prepare_edit_flow() {
    std::set<std::string> names;
    if (auto it = edit_->batch.find("accounts"); it != edit_->batch.end() && it->is_array()) {
        for (const auto& name : *it) {
            if (name.is_string() && !trim(name.get<std::string>()).empty()) names.insert(trim(name.get<std::string>()));
        }
    }
    for (auto& check : account_checks) {
        // Keeps each tick from recounting the selection; one recount follows after the loop.
        const QSignalBlocker quiet(check.box);
        check.box->setChecked(names.count(check.account.name) > 0);
        // Locked but still ticked, so selected_accounts goes on returning the task's accounts for
        // the checks in the last step.
        check.box->setEnabled(false);
    }
    wizard_group->setEnabled(false);
    update_selected_count();
    long long total = 0;
    // Without a store the total stays 0.
    if (store_) total = store_->task_progress_snapshot(edit_->path.filename().string())["total"].get<long long>();
    material->freeze_for_edit(qs(text_of(edit_->settings, "source_folder")), total, qs(edit_->path.filename().string()));
}

}  // namespace qv
