#pragma once
// Step 4 of the publish-task wizard: the publish settings in four tabs (content, copywriting, mount, rules) and
// the small rules that keep them consistent (custom music panel, mount placeholder, interval count, collection
// name, timed panel with its daily total).
#include <array>

#include <QDate>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "tasks/wizard_ai_page.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTabWidget;

namespace qv {

class WizardCopywritingTab;

class WizardSettingsStep : public QWidget {
    Q_OBJECT
public:
    // `today`: the date of the moment the wizard opens (the timed panel's range).
    explicit WizardSettingsStep(QDate today, WizardAiPage::Links ai_links = {}, QWidget* parent = nullptr);

    // Keys 3 to 28 of the task record from the controls (the caller adds the source keys first).
    void collect(nlohmann::ordered_json& record, long long material_count) const;
    // Loads a stored record; absent keys take the wizard's defaults.
    void load(const nlohmann::ordered_json& record);
    int timed_day_total() const;

    void update_music_options();
    void update_mount_options();
    void update_publish_mode_options();
    void update_timed_schedule_summary();

    QTabWidget* tabs = nullptr;
    QComboBox* content_mode = nullptr;
    QLineEdit* horizontal_cover = nullptr;
    QLineEdit* vertical_cover = nullptr;
    QComboBox* music = nullptr;
    QWidget* music_panel = nullptr;
    QPlainTextEdit* custom_music_names = nullptr;
    WizardCopywritingTab* copywriting = nullptr;
    QComboBox* mount_combo = nullptr;
    QPlainTextEdit* mount_value = nullptr;
    QLineEdit* hotspot_edit = nullptr;
    QLineEdit* location_edit = nullptr;
    QComboBox* account_publish_mode = nullptr;
    QSpinBox* switch_count = nullptr;
    QComboBox* publish_mode = nullptr;
    QGroupBox* timed_panel = nullptr;
    QDateEdit* timed_start_date = nullptr;
    std::array<QSpinBox*, 24> timed_hour_spins{};
    QLabel* timed_summary = nullptr;
    QSpinBox* daily_count = nullptr;
    QLineEdit* interval = nullptr;
    QCheckBox* delete_after_publish = nullptr;
    QCheckBox* collection_enabled = nullptr;
    QLineEdit* collection_name = nullptr;
    QComboBox* declaration = nullptr;

private:
    QWidget* content_tab();
    QWidget* mount_tab();
    QWidget* rules_tab();
    QGroupBox* make_timed_panel(QWidget* parent);

    QDate today_;
};

}  // namespace qv
