/*
 * Edits the caption interface settings of one provider at a time through a single set of fields.
 * ai_provider_changed swaps the fields' contents: it stores the outgoing provider's entries as a
 * draft, then fills in the incoming one's from its draft or the store. `ai_loaded_provider_`
 * records whose values the fields hold, which can differ from the combo box for a moment during a
 * switch. Saving and clearing write to the store and drop the draft. A test saves first, reads the
 * configuration back with its key, and hands it to a background task whose signals restore the
 * button.
 */
#include "console/ai_settings_box.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "console/app_constants.h"
#include "console/prompter.h"
#include "console/style_sheet.h"
#include "console/lookup_name.h"
#include "core/store/ai_presets.h"
#include "core/store/json_store.h"

namespace qv {

namespace {

QString text_of(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AiSettingsBox::AiSettingsBox(JsonStore& store, BackgroundTasks& tasks, QWidget* dialogs, QWidget* parent)
    : QGroupBox(QStringLiteral("AI文案接口"), parent), store_(store), tasks_(tasks), window_(dialogs) {
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    form->setHorizontalSpacing(18);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    ai_provider_combo = with_spec_name(new QComboBox(this), "ai_provider_combo");
    for (const AiProviderPreset& preset : AI_PROVIDER_PRESETS()) {
        ai_provider_combo->addItem(short_name(text_of(preset.id)), text_of(preset.id));
    }
    form->addRow(QStringLiteral("AI平台"), ai_provider_combo);

    ai_model_combo = with_spec_name(new QComboBox(this), "ai_model_combo");
    ai_model_combo->setEditable(true);
    // A typed model name is used as text and does not become a list entry.
    ai_model_combo->setInsertPolicy(QComboBox::NoInsert);
    // Room for about 28 characters plus 40 pixels for the frame and arrow: an average width of 7
    // gives 236.
    ai_model_combo->setMinimumWidth(QFontMetrics(ai_model_combo->font()).averageCharWidth() * 28 + 40);
    form->addRow(QStringLiteral("模型"), ai_model_combo);

    ai_api_base_edit = with_spec_name(new QLineEdit(this), "ai_api_base_edit");
    ai_api_base_edit->setPlaceholderText(QStringLiteral("平台的 OpenAI 兼容 API 地址"));
    form->addRow(QStringLiteral("API地址"), ai_api_base_edit);

    ai_api_key_edit = with_spec_name(new QLineEdit(this), "ai_api_key_edit");
    ai_api_key_edit->setEchoMode(QLineEdit::Password);
    ai_api_key_edit->setClearButtonEnabled(true);
    ai_api_key_edit->setPlaceholderText(QStringLiteral("填写 API Key；已保存时留空不会覆盖"));
    form->addRow(QStringLiteral("API Key"), ai_api_key_edit);
    outer->addLayout(form);

    ai_api_status_label = with_spec_name(new QLabel(this), "ai_api_status_label");
    ai_api_status_label->setObjectName(QStringLiteral("muted"));
    ai_api_status_label->setWordWrap(true);
    outer->addWidget(ai_api_status_label);

    auto* buttons = new QHBoxLayout();
    save_ai_button = with_spec_name(styled_button(QStringLiteral("保存AI接口设置"), "primary", this), "save_ai_button");
    test_ai_button = with_spec_name(styled_button(QStringLiteral("测试接口并生成示例"), nullptr, this), "test_ai_button");
    clear_ai_key_button =
        with_spec_name(styled_button(QStringLiteral("清除已保存密钥"), "danger", this), "clear_ai_key_button");
    buttons->addWidget(save_ai_button);
    buttons->addWidget(test_ai_button);
    buttons->addWidget(clear_ai_key_button);
    buttons->addStretch(1);
    outer->addLayout(buttons);
    connect(save_ai_button, &QPushButton::clicked, this, [this] { save_ai_copywriting_settings(true); });
    connect(test_ai_button, &QPushButton::clicked, this, &AiSettingsBox::test_ai_copywriting_settings);
    connect(clear_ai_key_button, &QPushButton::clicked, this, &AiSettingsBox::clear_ai_copywriting_key);

    // The saved provider is selected before the signal is connected, so the fields are loaded
    // once, by the explicit call below. findData gives -1 for a provider without a preset, and the
    // combo box then keeps its current entry.
    const int saved = ai_provider_combo->findData(text_of(store_.ai_copywriting_config().provider));
    if (saved >= 0) ai_provider_combo->setCurrentIndex(saved);
    // An empty id tells ai_provider_changed that the fields hold nobody's values yet, so the blank
    // fields are not captured as a draft.
    ai_loaded_provider_.clear();
    connect(ai_provider_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &AiSettingsBox::ai_provider_changed);
    ai_provider_changed();
}

// Looks in the short-name table first, then takes the preset's label, and finally the id itself,
// so an unknown provider still has a name to show.
QString AiSettingsBox::short_name(const QString& provider) const {
    const auto& names = ai_provider_task_short_names();
    if (auto it = names.find(provider.toStdString()); it != names.end()) return text_of(it->second);
    if (auto preset = ai_provider_preset(provider.toStdString())) return text_of(preset->label);
    return provider;
}

QString AiSettingsBox::selected_ai_provider() const {
    const QString id = ai_provider_combo->currentData().toString();
    return id.isEmpty() ? QStringLiteral("deepseek") : id;
}

// Replaces an earlier draft of this provider. Model and address are trimmed, but the key is kept
// exactly as typed. The draft lives only in this object's memory.
void AiSettingsBox::capture_ai_provider_draft(const QString& provider) {
    ai_provider_drafts_[provider] = {ai_model_combo->currentText().trimmed(), ai_api_base_edit->text().trimmed(),
                                     ai_api_key_edit->text()};
}

void AiSettingsBox::show_key_placeholder(bool key_saved) {
    ai_api_key_edit->setPlaceholderText(key_saved ? QStringLiteral("密钥已安全保存；留空表示继续使用原密钥")
                                                  : QStringLiteral("请输入该平台的 API Key"));
}

void AiSettingsBox::ai_provider_changed() {
    const QString previous = ai_loaded_provider_;
    const QString selected = selected_ai_provider();
    // The combo box has already moved on, but the fields still show the previous provider.
    // Switching from deepseek to qwen files them under deepseek here, before they are overwritten
    // below.
    if (!previous.isEmpty() && previous != selected) capture_ai_provider_draft(previous);

    // Only the saved key's presence is used from this configuration; the key itself is never put
    // into the field.
    const AiModelConfig config = store_.ai_copywriting_config(selected.toStdString(), false);
    const auto draft_it = ai_provider_drafts_.find(selected);
    const Draft* draft = draft_it == ai_provider_drafts_.end() ? nullptr : &draft_it->second;
    {
        // Clearing and refilling would emit a signal for each intermediate state, so the combo box
        // stays silent until its final text is set.
        const QSignalBlocker block(ai_model_combo);
        ai_model_combo->clear();
        if (auto preset = ai_provider_preset(selected.toStdString())) {
            for (const std::string& model : preset->models) ai_model_combo->addItem(text_of(model));
        }
        // Has to follow the addItem calls, because the first item added to an empty combo box
        // becomes current and replaces the edit text. An empty model in the draft falls back to
        // the stored one, as does an empty address below.
        ai_model_combo->setEditText(draft && !draft->model.isEmpty() ? draft->model : text_of(config.model));
    }
    ai_api_base_edit->setText(draft && !draft->api_base.isEmpty() ? draft->api_base : text_of(config.api_base));
    // A key comes back only from a draft. Without one the field is emptied, so a key typed for one
    // provider cannot remain under another.
    ai_api_key_edit->setText(draft ? draft->api_key : QString());

    const QString name = short_name(selected);
    show_key_placeholder(config.api_key_saved);
    ai_api_status_label->setText(
        config.api_key_saved ? QStringLiteral("已保存 %1 配置；模型名称也可以直接输入。").arg(name)
                             : QStringLiteral("尚未保存 %1 密钥；填写后点击“保存AI接口设置”。").arg(name));
    // Set last, once the fields really hold the selected provider's values; the next switch files
    // its draft under this id.
    ai_loaded_provider_ = selected;
}

// Returns false when the store rejects the values, after showing the reason. The fields and the
// draft are then left alone so that the entries can be corrected.
bool AiSettingsBox::save_ai_copywriting_settings(bool show_message) {
    const QString provider = selected_ai_provider();
    const QString key = ai_api_key_edit->text();
    AiModelConfig saved;
    try {
        saved = store_.set_ai_copywriting_config(
            provider.toStdString(), ai_api_base_edit->text().toStdString(), ai_model_combo->currentText().toStdString(),
            key.isEmpty() ? std::nullopt : std::optional<std::string>(key.toStdString()));
    } catch (const std::exception& e) {
        prompter().warning(window_, QStringLiteral("AI接口设置无效"), QString::fromUtf8(e.what()));
        return false;
    }
    // The typed key leaves the field once it is stored. Dropping the draft as well makes the next
    // switch back to this provider load the stored values, not older entries.
    ai_api_key_edit->clear();
    ai_provider_drafts_.erase(provider);
    show_key_placeholder(saved.api_key_saved);
    const QString status = QStringLiteral("已保存：%1 / %2。").arg(short_name(provider), text_of(saved.model)) +
                           (saved.api_key_saved ? QStringLiteral("API Key 已加密保存在本机。")
                                                : QStringLiteral("尚未保存 API Key。"));
    ai_api_status_label->setText(status);
    if (show_message) prompter().information(window_, QStringLiteral("保存成功"), status);
    return true;
}

void AiSettingsBox::clear_ai_copywriting_key() {
    const QString provider = selected_ai_provider();
    const QString label = short_name(provider);
    // "No" is the default button, and any answer other than "Yes" leaves the key in place.
    if (prompter().question(window_, QStringLiteral("清除API Key"),
                            QStringLiteral("确认清除“%1”已保存在本机的 API Key 吗？").arg(label),
                            QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    try {
        // The final `true` is what tells this call from a save with a blank key, which also passes
        // nullopt. The address and model now in the fields go along with it, including unsaved
        // edits.
        store_.set_ai_copywriting_config(provider.toStdString(), ai_api_base_edit->text().toStdString(),
                                         ai_model_combo->currentText().toStdString(), std::nullopt, true);
    } catch (const std::exception& e) {
        prompter().warning(window_, QStringLiteral("清除失败"), QString::fromUtf8(e.what()));
        return;
    }
    // A key typed but not yet saved goes too, from both the field and the draft.
    ai_api_key_edit->clear();
    ai_provider_drafts_.erase(provider);
    show_key_placeholder(false);
    ai_api_status_label->setText(QStringLiteral("已清除 %1 的 API Key。").arg(label));
}

void AiSettingsBox::test_ai_copywriting_settings() {
    // The button is disabled during a test, but this public method can also be called directly.
    if (test_running()) {
        prompter().information(window_, QStringLiteral("正在测试"), QStringLiteral("AI 接口正在测试，请稍候。"));
        return;
    }
    // The test uses what the store returns, so the entries must be stored first. A rejected save
    // has already shown its warning, so nothing more is said here.
    if (!save_ai_copywriting_settings(false)) return;
    AiModelConfig config;
    try {
        // This time the key is requested too, because the request needs it. No provider is named;
        // the target below takes the provider from the returned configuration.
        config = store_.ai_copywriting_config(std::nullopt, true);
    } catch (const std::exception& e) {
        prompter().warning(window_, QStringLiteral("测试失败"), QString::fromUtf8(e.what()));
        return;
    }
    // Must come before `*config.api_key` below, since dereferencing an empty optional is undefined
    // behaviour.
    if (!config.api_key_saved || !config.api_key || config.api_key->empty()) {
        prompter().warning(window_, QStringLiteral("尚未配置API Key"),
                           QStringLiteral("请填写并保存当前平台的 API Key 后再测试。"));
        return;
    }
    AiCopywritingParams params;
    params.theme = "快手AI接口连通性测试";
    params.audience = "快手短视频创作者";
    params.tone = "简洁直接";
    // One caption with one topic is enough to prove the connection and keeps the test request
    // small.
    params.count = 1;
    params.length = 50;
    params.topic_count = 1;
    const AiChatTarget target{config.provider, *config.api_key, config.api_base, config.model};

    test_ai_button->setEnabled(false);
    test_ai_button->setText(QStringLiteral("正在测试…"));
    ai_api_status_label->setText(
        QStringLiteral("正在连接 %1 / %2…").arg(short_name(text_of(config.provider)), text_of(config.model)));
    BackgroundTask* task = tasks_.start(QStringLiteral("AI接口测试"), ai_copywriting_work(target, params));
    connect(task, &BackgroundTask::succeeded, this, &AiSettingsBox::ai_copywriting_test_succeeded);
    connect(task, &BackgroundTask::failed, this, &AiSettingsBox::ai_copywriting_test_failed);
    // Held in a QPointer, which turns null when the task object is deleted, so test_running() then
    // answers false instead of reading a dead object.
    ai_test_task = task;
}

void AiSettingsBox::ai_copywriting_test_succeeded(const QVariant& items) {
    // The button is restored before the message box opens, so it does not stay disabled while the
    // box waits.
    test_ai_button->setEnabled(true);
    test_ai_button->setText(QStringLiteral("测试接口并生成示例"));
    ai_api_status_label->setText(QStringLiteral("接口测试成功，已经收到真实模型响应。"));
    const auto list = items.value<std::vector<CopywritingItem>>();
    // front() on an empty vector is undefined, so a result without items shows an empty sample.
    const QString caption = list.empty() ? QString() : text_of(list.front().caption);
    prompter().information(window_, QStringLiteral("AI接口可用"),
                           QStringLiteral("连接成功。\n\n示例文案：") + caption);
}

// The label keeps a general hint on what to check, while the box gives the task's own message.
void AiSettingsBox::ai_copywriting_test_failed(const QString& message) {
    test_ai_button->setEnabled(true);
    test_ai_button->setText(QStringLiteral("测试接口并生成示例"));
    ai_api_status_label->setText(QStringLiteral("接口测试失败，请检查密钥、模型、余额和 API 地址。"));
    prompter().warning(window_, QStringLiteral("AI接口测试失败"), message);
}

}  // namespace qv
