#pragma once
// The settings page's box "AI文案接口": one provider's address, model and key at a time, with the operator's unsaved
// entries kept per provider across switches, saving, clearing the saved key, and a test that generates one
// sample caption on a thread of its own. A saved key is never shown; a revealed key goes only into the request.
#include <map>

#include <QGroupBox>
#include <QPointer>

#include "console/ai_copywriting_work.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class JsonStore;

class AiSettingsBox : public QGroupBox {
    Q_OBJECT
public:
    // `tasks` runs the test; `dialogs` parents the message boxes.
    AiSettingsBox(JsonStore& store, BackgroundTasks& tasks, QWidget* dialogs, QWidget* parent);

    // The chosen provider id ("deepseek" when none).
    QString selected_ai_provider() const;
    void capture_ai_provider_draft(const QString& provider);
    void ai_provider_changed();
    bool save_ai_copywriting_settings(bool show_message = true);
    void clear_ai_copywriting_key();
    void test_ai_copywriting_settings();
    void ai_copywriting_test_succeeded(const QVariant& items);
    void ai_copywriting_test_failed(const QString& message);
    bool test_running() const { return ai_test_task && ai_test_task->is_running(); }

    QComboBox* ai_provider_combo = nullptr;
    QComboBox* ai_model_combo = nullptr;
    QLineEdit* ai_api_base_edit = nullptr;
    QLineEdit* ai_api_key_edit = nullptr;
    QLabel* ai_api_status_label = nullptr;
    QPushButton* save_ai_button = nullptr;
    QPushButton* test_ai_button = nullptr;
    QPushButton* clear_ai_key_button = nullptr;
    QPointer<BackgroundTask> ai_test_task;

private:
    struct Draft {
        QString model;
        QString api_base;
        QString api_key;
    };
    QString short_name(const QString& provider) const;
    void show_key_placeholder(bool key_saved);

    JsonStore& store_;
    BackgroundTasks& tasks_;
    QWidget* window_;
    std::map<QString, Draft> ai_provider_drafts_;
    QString ai_loaded_provider_;
};

}  // namespace qv
