#pragma once
// The "文案与话题" tab of the wizard's last step: the copywriting mode (one unified caption and topic, an imported
// pool or an AI pool), the editable pool table with its write rule, and the pool's import and export.
#include <vector>

#include <QWidget>

#include "core/workbooks/copywriting.h"
#include "tasks/wizard_ai_page.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QRadioButton;
class QStackedWidget;
class QTableWidget;

namespace qv {

class WizardCopywritingTab : public QWidget {
    Q_OBJECT
public:
    explicit WizardCopywritingTab(WizardAiPage::Links ai_links = {}, QWidget* parent = nullptr);

    QString copywriting_mode() const;
    void set_copywriting_mode(const QString& mode);
    // One item per table row with a caption or a topic, fields trimmed.
    std::vector<CopywritingItem> copywriting_items_from_table() const;
    void set_copywriting_items(const std::vector<CopywritingItem>& items);

    void import_copywriting();
    void add_copywriting_row();
    void remove_copywriting_rows();
    void clear_copywriting_pool();
    void export_copywriting_pool();

    QRadioButton* manual_button = nullptr;
    QRadioButton* import_button = nullptr;
    QRadioButton* ai_button = nullptr;
    QPlainTextEdit* caption_edit = nullptr;
    QPlainTextEdit* topic_edit = nullptr;
    QLabel* import_status = nullptr;
    QComboBox* copy_strategy = nullptr;
    QTableWidget* pool = nullptr;
    WizardAiPage* ai = nullptr;

private:
    void update_copywriting_mode();
    QStackedWidget* pages_ = nullptr;
};

}  // namespace qv
