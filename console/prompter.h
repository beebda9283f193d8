#pragma once
// Every message box and file dialog of the console goes through the current Prompter, so tests can answer them.
#include <memory>

#include <QMessageBox>
#include <QString>

class QWidget;

namespace qv {

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes/No question; the answer is the button pressed (No when the box is closed).
    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButton default_button) = 0;
    // File dialogs answer an empty text when cancelled.
    virtual QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) = 0;
    virtual QString save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) = 0;
    virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) = 0;
};

// The real boxes and dialogs.
class QtPrompter : public Prompter {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButton default_button) override;
    QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
    QString save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
    QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
};

// The prompter in use (a QtPrompter until another is set).
Prompter& prompter();
// Replaces the prompter in use; returns the previous one so a test can put it back.
std::unique_ptr<Prompter> set_prompter(std::unique_ptr<Prompter> replacement);

}  // namespace qv
