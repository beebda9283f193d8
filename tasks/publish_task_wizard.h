#pragma once
// The publish-task wizard: task name and source, accounts, material, publish settings; its last button writes a
// new task workbook with its task batch, or in edit mode rewrites the pending rows of the task's workbooks.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <nlohmann/json.hpp>

#include "core/base/records.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace qv {

class BackgroundTasks;
class JsonStore;
class TaskService;
class WizardMaterialStep;
class WizardSettingsStep;

class PublishTaskDialog : public QDialog {
    Q_OBJECT
public:
    struct Edit {
        std::filesystem::path path;
        nlohmann::ordered_json settings = nlohmann::ordered_json::object();
        nlohmann::ordered_json batch = nlohmann::ordered_json::object();
        // Called for each workbook whose pending rows were rewritten: its accounts' run states become "已停止".
        std::function<void(const std::filesystem::path&)> mark_stopped;
    };
    // `tasks` owns the wizard's threads and outlives it; `store` may be null (then nothing but the workbook is
    // written). Edit mode is on exactly when `edit` is given.
    PublishTaskDialog(TaskService& task_service, JsonStore* store, BackgroundTasks& tasks, std::vector<Account> accounts,
                      QWidget* parent = nullptr, std::optional<Edit> edit = std::nullopt);

    std::vector<Account> selected_accounts() const;
    void update_step();
    void back();
    void next();
    // The last button: checks the record, then creates the task or saves the edit.
    void generate();
    nlohmann::ordered_json collect_settings() const;
    static nlohmann::ordered_json defaults_from_settings(const nlohmann::ordered_json& record);

    void filter_wizard_accounts();
    void set_visible_accounts_checked(bool checked);
    void update_selected_count();
    // A folder scan, cloud listing or snapshot, or AI generation of this wizard is running.
    bool busy() const;

    int step = 0;
    QLabel* step_text = nullptr;
    QLabel* step_bar = nullptr;
    QStackedWidget* pages = nullptr;
    QLabel* note = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;
    QLineEdit* task_name = nullptr;
    QRadioButton* local_source_radio = nullptr;
    QRadioButton* cloud_source_radio = nullptr;
    QComboBox* wizard_group = nullptr;
    QLabel* selected_count = nullptr;
    struct AccountCheck {
        QCheckBox* box;
        Account account;
        QWidget* row;
    };
    std::vector<AccountCheck> account_checks;
    WizardMaterialStep* material = nullptr;
    WizardSettingsStep* settings = nullptr;

private:
    QWidget* basic_page();
    QWidget* accounts_page();
    void update_busy();
    // A refusal text when the record cannot be written; empty when it can.
    bool check_settings(const nlohmann::ordered_json& record);
    void create_task(const nlohmann::ordered_json& record);
    void save_edit(const nlohmann::ordered_json& record);
    void prepare_edit_flow();
    bool editing() const { return edit_.has_value(); }

    TaskService& task_service_;
    JsonStore* store_;
    std::vector<Account> accounts_;
    std::optional<Edit> edit_;
};

}  // namespace qv
