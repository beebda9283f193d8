#pragma once
// The AI page of the wizard's copywriting tab: a brief (theme, audience, tone, lengths, words to use or avoid),
// the providers that take part, and a generation on a background task that makes one caption and topic per
// material file, spread over the ticked providers. The items it ends with replace the copywriting pool.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>
#include <nlohmann/json.hpp>

#include "core/workbooks/copywriting.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace qv {

class BackgroundTask;
class BackgroundTasks;
class JsonStore;
struct AiModelConfig;

class WizardAiPage : public QWidget {
    Q_OBJECT
public:
    struct Links {
        // The provider settings; without it nothing can be generated.
        JsonStore* store = nullptr;
        BackgroundTasks* tasks = nullptr;
        // The wizard's material list: one item per entry.
        std::function<std::vector<std::string>()> files;
    };
    explicit WizardAiPage(Links links, QWidget* parent = nullptr);

    // The `ai_copywriting` member of the task record; `count` is the material list's length.
    nlohmann::ordered_json collect(long long count) const;
    void load(const nlohmann::ordered_json& ai);

    void update_ai_generation_count();
    // Without a selection every configured provider is ticked; with one, only those named in it.
    void refresh_ai_model_choices(const std::optional<std::vector<std::string>>& selected = std::nullopt);
    std::vector<std::string> ticked_providers() const;
    // Enabled and ticked providers with their keys revealed; those whose key reads empty are left out.
    std::vector<AiModelConfig> selected_ai_model_configs() const;
    void generate_ai_copywriting_preview();
    bool running() const { return running_; }

    QLineEdit* ai_theme = nullptr;
    QLineEdit* ai_audience = nullptr;
    QComboBox* ai_tone = nullptr;
    QSpinBox* ai_length = nullptr;
    QSpinBox* ai_topic_count = nullptr;
    QLineEdit* ai_count = nullptr;
    QLineEdit* ai_required_words = nullptr;
    QLineEdit* ai_forbidden_words = nullptr;
    QLineEdit* ai_custom_prompt = nullptr;
    QCheckBox* ai_by_filename = nullptr;
    std::vector<QCheckBox*> provider_boxes;  // in preset order; property "provider" holds the id
    QPushButton* ai_generate_button = nullptr;
    QLabel* ai_status = nullptr;
    QProgressBar* ai_progress = nullptr;

signals:
    void items_generated(const std::vector<CopywritingItem>& items);
    void busy_changed();

private:
    void ai_copywriting_progressed(int percent, const QString& message);
    void ai_copywriting_succeeded(const std::vector<CopywritingItem>& items);
    void ai_copywriting_failed(const QString& message);
    void finish_run();

    Links links_;
    bool running_ = false;
};

}  // namespace qv
