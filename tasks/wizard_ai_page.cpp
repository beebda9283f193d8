/*
 * Turns a short brief and a set of ticked providers into a background copywriting run, and
 * converts the same brief to and from JSON for the task record. The provider boxes follow the
 * stored configuration: a refresh enables the configured ones, and both saving and generating read
 * the ticks through ticked_providers. A run checks its inputs, copies them into the work, then
 * reports back through the progress, success and failure handlers. Both endings pass through
 * finish_run, which clears running_ and frees the button. Generated items leave the page through
 * items_generated and are not kept here.
 */
#include "tasks/wizard_ai_page.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include "console/ai_copywriting_work.h"
#include "console/app_constants.h"
#include "console/background_task.h"
#include "console/prompter.h"
#include "core/store/ai_presets.h"
#include "core/store/json_store.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

using json = nlohmann::ordered_json;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Shared by the constructor and finish_run, so the button returns to the same wording after a run.
const QString IDLE_BUTTON = QStringLiteral("使用已配置接口生成 AI 文案");

// Empty for a provider that has no entry in the table; display_name relies on that to try its next
// choice.
QString short_name(const std::string& provider) {
    const auto& names = ai_provider_task_short_names();
    const auto it = names.find(provider);
    return it != names.end() ? qs(it->second) : QString();
}

// Takes the first non-empty of short name, provider label and model, then the literal AI, so the
// status line has a name for each model.
QString display_name(const AiModelConfig& config) {
    QString name = short_name(config.provider);
    if (name.isEmpty()) name = qs(config.provider_label);
    if (name.isEmpty()) name = qs(config.model);
    return name.isEmpty() ? QStringLiteral("AI") : name;
}

// A missing key and a value of another type both read as empty text, so a damaged record loads
// without throwing.
std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Clamps as a double before the cast, so a huge stored number cannot overflow the int. With range
// 20 to 500 and fallback 100, a stored 900 gives 500, 35.7 gives 35, and a missing or non-numeric
// value gives 100.
int clamped(const json& record, const char* key, int low, int high, int fallback) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return fallback;
    return static_cast<int>(std::clamp(it->get<double>(), static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace

WizardAiPage::WizardAiPage(Links links, QWidget* parent) : QWidget(parent), links_(std::move(links)) {
    auto* grid = new QGridLayout(this);
    auto line = [this](const char* name, const QString& placeholder) {
        auto* edit = named(new QLineEdit(this), name);
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    ai_theme = line("ai_theme", QStringLiteral("产品、门店、活动或视频主题"));
    ai_audience = line("ai_audience", QStringLiteral("例如：宝妈、游客、本地生活用户"));
    ai_tone = named(new QComboBox(this), "ai_tone");
    ai_tone->addItems({QStringLiteral("自然真诚"), QStringLiteral("种草推荐"), QStringLiteral("专业可信"),
                       QStringLiteral("轻松幽默"), QStringLiteral("简洁直接")});
    ai_length = named(new QSpinBox(this), "ai_length");
    ai_length->setRange(20, 500);
    ai_length->setValue(100);
    ai_topic_count = named(new QSpinBox(this), "ai_topic_count");
    ai_topic_count->setRange(1, 10);
    ai_topic_count->setValue(3);
    ai_count = line("ai_count", QStringLiteral("由第 3 步读取的视频数量自动决定"));
    ai_count->setReadOnly(true);
    ai_required_words = line("ai_required_words", QStringLiteral("多个词用逗号分隔"));
    ai_forbidden_words = line("ai_forbidden_words", QStringLiteral("多个词用逗号分隔"));
    ai_custom_prompt = line("ai_custom_prompt", QStringLiteral("补充语气、卖点或格式要求"));
    const std::vector<std::pair<QString, QWidget*>> pairs = {
        {QStringLiteral("主题/产品"), ai_theme},        {QStringLiteral("目标人群"), ai_audience},
        {QStringLiteral("语气"), ai_tone},              {QStringLiteral("文案字数"), ai_length},
        {QStringLiteral("话题数量"), ai_topic_count},   {QStringLiteral("视频/文案数量"), ai_count},
        {QStringLiteral("必须包含"), ai_required_words}, {QStringLiteral("禁止使用"), ai_forbidden_words}};
    // Two label and field pairs share a grid row, so labels sit in columns 0 and 2 and fields in 1
    // and 3. Index 5, the count field, gives row 5 / 2 = 2 and label column (5 % 2) * 2 = 2. The
    // eight pairs fill rows 0 to 3, which is why the widgets below start at row 4.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int row = static_cast<int>(i / 2);
        const int column = static_cast<int>(i % 2) * 2;
        pairs[i].second->setMinimumHeight(42);
        grid->addWidget(new QLabel(pairs[i].first, this), row, column);
        grid->addWidget(pairs[i].second, row, column + 1);
    }
    ai_custom_prompt->setMinimumHeight(42);
    grid->addWidget(new QLabel(QStringLiteral("补充提示词"), this), 4, 0);
    grid->addWidget(ai_custom_prompt, 4, 1, 1, 3);
    ai_by_filename = named(new QCheckBox(QStringLiteral("按每个视频文件名逐条生成宣传文案与话题，并写入对应视频行"), this),
                           "ai_by_filename");
    grid->addWidget(ai_by_filename, 5, 0, 1, 4);
    grid->addWidget(new QLabel(QStringLiteral("参与生成模型"), this), 6, 0);
    auto* providers = new QHBoxLayout;
    // The boxes are made in preset order because refresh_ai_model_choices pairs box and preset by
    // index.
    for (const auto& preset : AI_PROVIDER_PRESETS()) {
        auto* box = named(new QCheckBox(short_name(preset.id), this), "ai_provider");
        // The id is kept as a property since the visible text changes with the configuration state
        // and cannot serve as a key.
        box->setProperty("provider", qs(preset.id));
        box->setMinimumHeight(38);
        providers->addWidget(box);
        provider_boxes.push_back(box);
    }
    providers->addStretch(1);
    grid->addLayout(providers, 6, 1, 1, 3);
    ai_generate_button = named(new QPushButton(IDLE_BUTTON, this), "ai_generate_button");
    ai_generate_button->setObjectName(QStringLiteral("primary"));
    ai_status = named(new QLabel(QStringLiteral("请先在“系统设置 → AI文案接口”中选择平台、模型并保存 API Key。"), this),
                      "ai_status");
    ai_status->setObjectName(QStringLiteral("muted"));
    ai_status->setWordWrap(true);
    grid->addWidget(ai_generate_button, 7, 0, 1, 2);
    grid->addWidget(ai_status, 7, 2, 1, 2);
    ai_progress = named(new QProgressBar(this), "ai_progress");
    ai_progress->setRange(0, 100);
    ai_progress->setValue(0);
    ai_progress->setTextVisible(true);
    ai_progress->setMinimumHeight(32);
    ai_progress->setFormat(QStringLiteral("等待生成  0%"));
    grid->addWidget(ai_progress, 8, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    connect(ai_generate_button, &QPushButton::clicked, this, &WizardAiPage::generate_ai_copywriting_preview);
    // Both calls use widgets and links set up above, so they have to stay at the end of the
    // constructor.
    refresh_ai_model_choices();
    update_ai_generation_count();
}

// Saves the brief with its free text trimmed. The count comes from the caller rather than from the
// read-only field, which holds a sentence and not a number. Providers that are disabled are left
// out even if named in the record loaded earlier.
json WizardAiPage::collect(long long count) const {
    json providers = json::array();
    for (const auto& id : ticked_providers()) providers.push_back(id);
    return json{{"theme", ai_theme->text().trimmed().toStdString()},
                {"audience", ai_audience->text().trimmed().toStdString()},
                {"tone", ai_tone->currentText().toStdString()},
                {"length", ai_length->value()},
                {"topic_count", ai_topic_count->value()},
                {"count", count},
                {"required_words", ai_required_words->text().trimmed().toStdString()},
                {"forbidden_words", ai_forbidden_words->text().trimmed().toStdString()},
                {"custom_prompt", ai_custom_prompt->text().trimmed().toStdString()},
                {"by_filename", ai_by_filename->isChecked()},
                {"model_providers", providers}};
}

// Reads back what collect wrote. A value that is not an object leaves the page untouched, while an
// object that lacks a text or number key resets that field to empty or to its default. The stored
// count is not read, since the material list decides it.
void WizardAiPage::load(const json& ai) {
    if (!ai.is_object()) return;
    ai_theme->setText(qs(text_of(ai, "theme")));
    ai_audience->setText(qs(text_of(ai, "audience")));
    // A tone that is not in the list keeps the current choice; setting index -1 would leave the
    // box blank.
    if (const int tone = ai_tone->findText(qs(text_of(ai, "tone"))); tone >= 0) ai_tone->setCurrentIndex(tone);
    ai_length->setValue(clamped(ai, "length", 20, 500, 100));
    ai_topic_count->setValue(clamped(ai, "topic_count", 1, 10, 3));
    ai_required_words->setText(qs(text_of(ai, "required_words")));
    ai_forbidden_words->setText(qs(text_of(ai, "forbidden_words")));
    ai_custom_prompt->setText(qs(text_of(ai, "custom_prompt")));
    // Comparing with a JSON true means that a stored 1 or "true" counts as unticked instead of
    // raising a type error.
    ai_by_filename->setChecked(ai.value("by_filename", json(false)) == json(true));
    // Without a stored list the boxes stay as they are. An empty list is a real selection and
    // unticks them all.
    if (auto it = ai.find("model_providers"); it != ai.end() && it->is_array()) {
        std::vector<std::string> selected;
        for (const auto& id : *it) {
            if (id.is_string()) selected.push_back(id.get<std::string>());
        }
        refresh_ai_model_choices(selected);
    }
}

// Has to be called again when the material list changes, as the text is computed once per call.
// Without a files link it shows 0.
void WizardAiPage::update_ai_generation_count() {
    const auto n = links_.files ? static_cast<long long>(links_.files().size()) : 0LL;
    ai_count->setText(QStringLiteral("%1 条（与视频数量一致）").arg(n));
}

// Rereads each provider's setting and rewrites the text, tooltip, enabled state and tick of its
// box. Ticks not named in the selection are lost, so a caller that wants to keep them passes
// ticked_providers() in.
void WizardAiPage::refresh_ai_model_choices(const std::optional<std::vector<std::string>>& selected) {
    const auto presets = AI_PROVIDER_PRESETS();
    for (std::size_t i = 0; i < provider_boxes.size() && i < presets.size(); ++i) {
        auto* box = provider_boxes[i];
        const auto& preset = presets[i];
        // The preset's label and first model are the starting values; they remain for the tooltip
        // when there is no store or its read throws.
        AiModelConfig config;
        config.provider = preset.id;
        config.provider_label = preset.label;
        if (!preset.models.empty()) config.model = preset.models.front();
        if (links_.store) {
            try {
                // Asks with false, unlike selected_ai_model_configs, because the boxes need just
                // the saved flag and not the key itself.
                config = links_.store->ai_copywriting_config(preset.id, false);
            } catch (const std::exception&) {
                config.api_key_saved = false;  // an unreadable setting counts as not configured
            }
        }
        const bool configured = config.api_key_saved;
        box->setText(short_name(preset.id) + (configured ? QString() : QStringLiteral("（未配置）")));
        box->setToolTip(qs(preset.label) + QLatin1Char('\n') +
                        (config.model.empty() ? QStringLiteral("未选择模型") : QStringLiteral("模型：") + qs(config.model)) +
                        QLatin1Char('\n') +
                        (configured ? QStringLiteral("状态：已配置，可参与生成") : QStringLiteral("状态：未配置 API Key")));
        box->setEnabled(configured);
        // No selection and an empty selection differ: the first wants every provider, the second
        // none.
        const bool wanted =
            !selected || std::find(selected->begin(), selected->end(), preset.id) != selected->end();
        // An unconfigured provider stays unticked even when the selection names it, so a task
        // record cannot switch on a model that has no key.
        box->setChecked(configured && wanted);
    }
}

std::vector<std::string> WizardAiPage::ticked_providers() const {
    std::vector<std::string> out;
    for (const auto* box : provider_boxes) {
        if (box->isEnabled() && box->isChecked()) out.push_back(box->property("provider").toString().toStdString());
    }
    return out;
}

// Reads the store afresh for each ticked provider and lets its exceptions through;
// generate_ai_copywriting_preview catches them. The result carries keys, so it should go no
// further than the work that needs them.
std::vector<AiModelConfig> WizardAiPage::selected_ai_model_configs() const {
    std::vector<AiModelConfig> out;
    if (!links_.store) return out;
    for (const auto& id : ticked_providers()) {
        AiModelConfig config = links_.store->ai_copywriting_config(id, true);
        // Both tests are needed, as the key may be absent or present but empty.
        if (config.api_key && !config.api_key->empty()) out.push_back(std::move(config));
    }
    return out;
}

// Runs its checks in order, each with its own message, and changes to the running state once they
// have all passed. An early return therefore has no flag or button to restore.
void WizardAiPage::generate_ai_copywriting_preview() {
    // The button is disabled during a run, but this method is public and can be called by other
    // routes.
    if (running_) {
        prompter().information(this, QStringLiteral("正在生成"), QStringLiteral("AI 文案正在生成，请稍候。"));
        return;
    }
    if (!links_.store || !links_.tasks) {
        prompter().warning(this, QStringLiteral("生成失败"), QStringLiteral("无法读取系统设置中的 AI 接口配置。"));
        return;
    }
    std::vector<AiModelConfig> configs;
    try {
        // Picks up keys saved since the page was last refreshed while keeping the current ticks. A
        // provider that has just become configured is enabled here but stays unticked until the
        // operator chooses it.
        refresh_ai_model_choices(ticked_providers());
        configs = selected_ai_model_configs();
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("生成失败"), QString::fromUtf8(e.what()));
        return;
    }
    if (configs.empty()) {
        prompter().warning(this, QStringLiteral("尚未选择可用模型"),
                           QStringLiteral("请先到“系统设置 → AI文案接口”保存 API Key，然后在这里勾选至少一个模型。"));
        return;
    }
    // One copy of the list serves the whole request, so the names and the count come from the same
    // state.
    const std::vector<std::string> files = links_.files ? links_.files() : std::vector<std::string>{};
    if (files.empty()) {
        prompter().warning(this, QStringLiteral("尚未选择视频"),
                           QStringLiteral("请先在第 3 步选择视频素材；AI 文案数量将自动与视频数量一致。"));
        return;
    }
    AiCopywritingParams params;
    // The names are filled in just for the by-filename mode; otherwise the list stays empty and
    // the count alone sets the size. A path that ends in a separator has no file name and is
    // skipped.
    if (ai_by_filename->isChecked()) {
        for (const auto& file : files) {
            const std::string name = std::filesystem::path(file).filename().string();
            if (!name.empty()) params.video_names.push_back(name);
        }
        if (params.video_names.empty()) {
            prompter().warning(this, QStringLiteral("尚未选择视频"),
                               QStringLiteral("请先选择本地或云端视频，再按视频文件名生成文案。"));
            return;
        }
    }
    params.theme = ai_theme->text().toStdString();
    params.audience = ai_audience->text().toStdString();
    params.tone = ai_tone->currentText().toStdString();
    // Capped while still a size_t, so the cast to int cannot overflow.
    params.count = static_cast<int>(std::min<std::size_t>(files.size(), 1000000));
    params.length = ai_length->value();
    params.topic_count = ai_topic_count->value();
    params.required_words = ai_required_words->text().toStdString();
    params.forbidden_words = ai_forbidden_words->text().toStdString();
    params.custom_prompt = ai_custom_prompt->text().toStdString();

    // Set before busy_changed goes out, so a listener that asks running() sees the new state. From
    // here on finish_run must be reached, or the button stays disabled.
    running_ = true;
    emit busy_changed();
    ai_generate_button->setEnabled(false);
    ai_generate_button->setText(QStringLiteral("AI 正在生成，请稍候…"));
    ai_progress->setValue(1);
    ai_progress->setFormat(QStringLiteral("正在准备  1%"));
    QStringList names;
    for (const auto& config : configs) names << display_name(config);
    const auto n = static_cast<long long>(files.size());
    ai_status->setText((ai_by_filename->isChecked() ? QStringLiteral("正在按 %1 个视频文件名逐条生成；").arg(n)
                                                    : QStringLiteral("正在生成与 %1 个视频对应的文案；").arg(n)) +
                       QStringLiteral("已选择 %1 个模型平均分批：%2。")
                           .arg(static_cast<long long>(configs.size()))
                           .arg(names.join(QStringLiteral("、"))));
    // The work holds its own copies of the request and the configurations (keys included); the page never
    // reaches into it while it runs.
    BackgroundTask* task = links_.tasks->start(QStringLiteral("AI文案生成"), ai_copywriting_work({}, params, configs));
    // With the page as context object, Qt drops these connections when the page is destroyed, so a
    // late result does not reach a dead widget. The task's signal gives text before percentage,
    // and the handler takes them the other way round.
    connect(task, &BackgroundTask::progress, this,
            [this](const QString& text, int done, int) { ai_copywriting_progressed(done, text); });
    connect(task, &BackgroundTask::succeeded, this,
            [this](const QVariant& items) { ai_copywriting_succeeded(items.value<std::vector<CopywritingItem>>()); });
    connect(task, &BackgroundTask::failed, this, &WizardAiPage::ai_copywriting_failed);
}

// QProgressBar ignores a value outside its range, so an unclamped 120 would leave the bar where it
// was while the text said 120%.
void WizardAiPage::ai_copywriting_progressed(int percent, const QString& message) {
    percent = std::clamp(percent, 0, 100);
    ai_progress->setValue(percent);
    ai_progress->setFormat(QStringLiteral("%1  %2%").arg(message).arg(percent));
}

// The common end of success and failure. The flag is cleared and the button restored before the
// signal, so listeners find the page idle.
void WizardAiPage::finish_run() {
    running_ = false;
    ai_generate_button->setText(IDLE_BUTTON);
    ai_generate_button->setEnabled(true);
    emit busy_changed();
}

// Hands the items on before finish_run, so listeners receive them while running() is still true.
// The video count is read again here and may differ from the one at the start: 8 items against 10
// files shows 8/10 although the bar stands at 100.
void WizardAiPage::ai_copywriting_succeeded(const std::vector<CopywritingItem>& items) {
    const auto videos = links_.files ? static_cast<long long>(links_.files().size()) : 0LL;
    const auto n = static_cast<long long>(items.size());
    emit items_generated(items);
    ai_status->setText(QStringLiteral("已生成 %1 条真实 AI 文案，可在下方继续修改。").arg(n));
    ai_progress->setValue(100);
    ai_progress->setFormat(QStringLiteral("生成完成：%1/%2 条  100%").arg(n).arg(videos));
    finish_run();
}

void WizardAiPage::ai_copywriting_failed(const QString& message) {
    ai_status->setText(QStringLiteral("生成失败，请检查系统设置中的接口配置。"));
    ai_progress->setFormat(QStringLiteral("生成失败"));
    // The page is idle again before the warning opens, so it does not stay locked while the
    // operator reads the message. The bar keeps its last value and changes only its text.
    finish_run();
    prompter().warning(this, QStringLiteral("AI 文案生成失败"), message);
}

}  // namespace qv
