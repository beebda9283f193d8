/*
 * Builds the wizard's copywriting editor and keeps the pool of captions and topics directly in a
 * table widget, with no second copy beside it. Imported and AI-generated items enter through one
 * filler that replaces all rows, while added rows, removals and hand edits change the same table
 * in place. Reading the pool back, for export too, goes through one reader that trims the cells
 * and drops rows without content. The three radio buttons hold the current mode, and the visible
 * input page is derived from them.
 */
#include "tasks/wizard_copywriting_tab.h"

#include <filesystem>

#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/prompter.h"
#include "console/readable_table.h"
#include "core/base/unicode_text.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A cell that was never given an item has a null item pointer; it reads as empty text here, so
// callers need no check of their own.
QString cell_text(const QTableWidget* table, int row, int column) {
    const auto* item = table->item(row, column);
    return item ? item->text() : QString();
}

}  // namespace

WizardCopywritingTab::WizardCopywritingTab(WizardAiPage::Links ai_links, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, and the scroll area absorbs the height: the AI page
    // alone is fixed at 570 pixels and the pool asks for at least 230 more.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    scroll->setWidget(body);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(8, 10, 8, 8);
    layout->setSpacing(12);

    auto* modes = new QHBoxLayout;
    auto* group = new QButtonGroup(this);
    manual_button = named(new QRadioButton(QStringLiteral("手动统一文案"), body), "manual_copywriting");
    import_button = named(new QRadioButton(QStringLiteral("批量导入文案"), body), "import_copywriting_mode");
    ai_button = named(new QRadioButton(QStringLiteral("AI 批量生成"), body), "ai_copywriting_mode");
    for (auto* button : {manual_button, import_button, ai_button}) {
        style_choice_card(button, 9, "10px 16px");
        group->addButton(button);
        modes->addWidget(button, 1);
    }
    manual_button->setChecked(true);
    layout->addLayout(modes);

    // The order in which pages are added is a contract with update_copywriting_mode, which picks
    // them by index: 0 manual, 1 import, 2 AI. A page inserted between them would shift the later
    // ones.
    pages_ = new QStackedWidget(body);
    auto* manual = new QWidget(pages_);
    auto* manual_form = new QFormLayout(manual);
    caption_edit = named(new QPlainTextEdit(manual), "caption_edit");
    caption_edit->setFixedHeight(86);
    caption_edit->setPlaceholderText(QStringLiteral("统一文案；生成后可在表格中逐条修改"));
    topic_edit = named(new QPlainTextEdit(manual), "topic_edit");
    topic_edit->setFixedHeight(66);
    topic_edit->setPlaceholderText(QStringLiteral("统一话题，多个话题用空格分开"));
    manual_form->addRow(QStringLiteral("统一文案"), caption_edit);
    manual_form->addRow(QStringLiteral("统一话题"), topic_edit);
    pages_->addWidget(manual);

    auto* import_page = new QWidget(pages_);
    auto* import_row = new QHBoxLayout(import_page);
    auto* import_file = named(new QPushButton(QStringLiteral("导入 XLSX / CSV / TXT"), import_page), "import_copywriting");
    import_file->setObjectName(QStringLiteral("primary"));
    import_status = named(new QLabel(QStringLiteral("支持列：文案、话题、指定账号、指定视频；TXT 用 Tab 或 | 分隔。"),
                                     import_page), "import_status");
    import_status->setObjectName(QStringLiteral("muted"));
    import_status->setWordWrap(true);
    import_row->addWidget(import_file);
    import_row->addWidget(import_status, 1);
    pages_->addWidget(import_page);

    ai = new WizardAiPage(std::move(ai_links), pages_);
    pages_->addWidget(ai);
    layout->addWidget(pages_);

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("写入规则"), body));
    copy_strategy = named(new QComboBox(body), "copy_strategy");
    copy_strategy->addItems({QStringLiteral("顺序循环"), QStringLiteral("随机不重复（不足时循环）"),
                             QStringLiteral("按账号分别循环"), QStringLiteral("指定账号/视频优先")});
    controls->addWidget(copy_strategy);
    controls->addStretch(1);
    auto* add = new QPushButton(QStringLiteral("＋ 新增一条"), body);
    auto* remove = new QPushButton(QStringLiteral("删除选中"), body);
    auto* clear = new QPushButton(QStringLiteral("清空文案池"), body);
    auto* exporter = named(new QPushButton(QStringLiteral("导出文案池"), body), "export_copywriting");
    for (auto* button : {add, remove, clear, exporter}) controls->addWidget(button);
    layout->addLayout(controls);

    // The pool sits outside the stacked pages, so it stays visible in all three modes. Its column
    // order is relied on by the filler, the reader and add_copywriting_row, which use bare column
    // numbers.
    pool = named(readable_table(new QTableWidget(0, 5, body)), "copywriting_pool");
    pool->setHorizontalHeaderLabels({QStringLiteral("文案"), QStringLiteral("话题"), QStringLiteral("指定账号"),
                                     QStringLiteral("指定视频"), QStringLiteral("来源")});
    pool->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The call above sets the mode of all sections at once, so these exceptions have to come after
    // it; columns 0 and 1 then share the width that the three narrow ones leave.
    for (int c = 2; c < 5; ++c) pool->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    pool->setMinimumHeight(230);
    layout->addWidget(pool, 1);

    // A switch emits toggled from the button being left as well as the one being entered, so the
    // slot runs twice. It reads the button states instead of the signal's argument, which makes
    // the repeat harmless.
    for (auto* button : {manual_button, import_button, ai_button})
        connect(button, &QRadioButton::toggled, this, &WizardCopywritingTab::update_copywriting_mode);
    connect(import_file, &QPushButton::clicked, this, &WizardCopywritingTab::import_copywriting);
    connect(add, &QPushButton::clicked, this, &WizardCopywritingTab::add_copywriting_row);
    connect(remove, &QPushButton::clicked, this, &WizardCopywritingTab::remove_copywriting_rows);
    connect(clear, &QPushButton::clicked, this, &WizardCopywritingTab::clear_copywriting_pool);
    connect(exporter, &QPushButton::clicked, this, &WizardCopywritingTab::export_copywriting_pool);
    // Generated items take the same route as an import: they replace the rows already in the pool.
    connect(ai, &WizardAiPage::items_generated, this, &WizardCopywritingTab::set_copywriting_items);
    // The manual button was checked before the signals were connected, so the page and its height
    // must be set once by hand; otherwise the stack would keep its natural height until the first
    // switch.
    update_copywriting_mode();
}

// These texts are the keys that set_copywriting_mode compares with, not the button labels: the AI
// key has no space after the letters, while the label has one.
QString WizardCopywritingTab::copywriting_mode() const {
    if (import_button->isChecked()) return QStringLiteral("批量导入");
    if (ai_button->isChecked()) return QStringLiteral("AI批量生成");
    return QStringLiteral("手动统一");
}

// An unknown or empty mode falls back to manual. Checking a button fires toggled, which brings up
// the matching page; if it is already checked nothing fires, and the page is already right.
void WizardCopywritingTab::set_copywriting_mode(const QString& mode) {
    if (mode == QStringLiteral("批量导入")) import_button->setChecked(true);
    else if (mode == QStringLiteral("AI批量生成")) ai_button->setChecked(true);
    else manual_button->setChecked(true);
}

void WizardCopywritingTab::update_copywriting_mode() {
    const int page = import_button->isChecked() ? 1 : ai_button->isChecked() ? 2 : 0;
    pages_->setCurrentIndex(page);
    // A stacked widget asks for the size of its largest page, so without a fixed height per mode
    // the short import page would be padded to the height of the AI page.
    pages_->setFixedHeight(page == 0 ? 204 : page == 1 ? 100 : 570);
}

std::vector<CopywritingItem> WizardCopywritingTab::copywriting_items_from_table() const {
    std::vector<CopywritingItem> items;
    for (int row = 0; row < pool->rowCount(); ++row) {
        auto field = [&](int column) { return trim(cell_text(pool, row, column).toStdString()); };
        // Fills the fields by position, so the struct's order must match the columns: caption,
        // topic, account, video, source.
        CopywritingItem item{field(0), field(1), field(2), field(3), field(4)};
        // An account, video or source alone does not make an item: a row with a blank caption, a
        // blank topic and only an account filled in is left out. Items can therefore be fewer than
        // rows, and an item's index need not be its row number.
        if (item.caption.empty() && item.topic.empty()) continue;
        items.push_back(std::move(item));
    }
    return items;
}

// Replaces the pool instead of appending to it; an empty list leaves an empty table.
void WizardCopywritingTab::set_copywriting_items(const std::vector<CopywritingItem>& items) {
    pool->setRowCount(0);
    for (const auto& item : items) {
        const int row = pool->rowCount();
        pool->insertRow(row);
        const QStringList cells = {qs(item.caption), qs(item.topic), qs(item.account), qs(item.video), qs(item.source)};
        for (int c = 0; c < cells.size(); ++c) pool->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

void WizardCopywritingTab::import_copywriting() {
    const QString path =
        prompter().open_file(this, QStringLiteral("导入文案与话题"), {}, QStringLiteral("文案文件 (*.xlsx *.csv *.txt)"));
    if (path.isEmpty()) return;
    std::vector<CopywritingItem> items;
    try {
        items = load_copywriting_file(std::filesystem::path(path.toStdString()));
    } catch (const std::exception& e) {
        // The table is touched only after the load has succeeded, so a failed import leaves the
        // old pool and status text as they were.
        prompter().warning(this, QStringLiteral("导入失败"), QString::fromUtf8(e.what()));
        return;
    }
    set_copywriting_items(items);
    // The file name is inserted last on purpose: a name that itself contains a marker such as %2
    // is then not taken for a placeholder by a later arg call.
    import_status->setText(QStringLiteral("已导入 %1 条：%2；可在下表继续修改。")
                               .arg(static_cast<long long>(items.size()))
                               .arg(QFileInfo(path).fileName()));
}

void WizardCopywritingTab::add_copywriting_row() {
    const int row = pool->rowCount();
    pool->insertRow(row);
    // Each cell gets an item at once, because the editor opened below needs an existing item in
    // column 0. Until a caption or topic is typed, the reader skips the new row.
    for (int c = 0; c < 4; ++c) pool->setItem(row, c, new QTableWidgetItem());
    pool->setItem(row, 4, new QTableWidgetItem(QStringLiteral("手动新增")));
    pool->setCurrentCell(row, 0);
    pool->editItem(pool->item(row, 0));
}

void WizardCopywritingTab::remove_copywriting_rows() {
    QList<int> rows;
    for (const auto& index : pool->selectionModel()->selectedIndexes()) {
        // The selection lists cells, so a row with three selected cells appears three times;
        // without this check the repeats would delete its neighbours too.
        if (!rows.contains(index.row())) rows << index.row();
    }
    // Removing from the bottom up keeps the remaining numbers valid. With rows 1 and 3 selected,
    // taking out 1 first would move old row 3 to 2, and the second removal would hit the wrong
    // row.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int row : rows) pool->removeRow(row);
}

void WizardCopywritingTab::clear_copywriting_pool() {
    if (pool->rowCount() == 0) return;
    if (prompter().question(this, QStringLiteral("清空文案池"), QStringLiteral("确认清空当前文案池吗？"), QMessageBox::No) ==
        QMessageBox::Yes) {
        pool->setRowCount(0);
    }
}

void WizardCopywritingTab::export_copywriting_pool() {
    // Emptiness is judged on the items, not on the row count, so a table holding only blank rows
    // gets the warning and no file dialog.
    const auto items = copywriting_items_from_table();
    if (items.empty()) {
        prompter().warning(this, QStringLiteral("没有内容"), QStringLiteral("文案池中还没有可导出的内容。"));
        return;
    }
    const QString path = prompter().save_file(this, QStringLiteral("导出文案池"), QStringLiteral("文案池.xlsx"),
                                              QStringLiteral("Excel 工作簿 (*.xlsx)"));
    if (path.isEmpty()) return;
    try {
        export_copywriting_xlsx(std::filesystem::path(path.toStdString()), items);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("导出失败"), QString::fromUtf8(e.what()));
        return;
    }
    prompter().information(this, QStringLiteral("导出完成"), QStringLiteral("文案池已保存到：\n") + path);
}

}  // namespace qv
