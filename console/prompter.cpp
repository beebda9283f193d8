/*
 * Keeps the one Prompter in use behind a single owning slot and supplies the default one, which
 * forwards to Qt's static box and dialog functions. Callers fetch it through prompter() when they
 * need a box, and set_prompter changes what the slot owns, so a replacement takes effect from the
 * next fetch.
 */
#include "console/prompter.h"

#include <QFileDialog>

namespace qv {

namespace {
// The local static is built on first use, so a call made during another file's static
// initialisation still finds a QtPrompter.
std::unique_ptr<Prompter>& current() {
    static std::unique_ptr<Prompter> instance = std::make_unique<QtPrompter>();
    return instance;
}
}  // namespace

void QtPrompter::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtPrompter::critical(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

QMessageBox::StandardButton QtPrompter::question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButton default_button) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, default_button);
}

QString QtPrompter::open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString QtPrompter::save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString QtPrompter::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// The reference is good only while that object lives; after a swap its lifetime belongs to whoever
// holds the pointer set_prompter returned.
Prompter& prompter() { return *current(); }

std::unique_ptr<Prompter> set_prompter(std::unique_ptr<Prompter> replacement) {
    auto previous = std::move(current());
    // The slot is null after the move above. Filling it for a null replacement too keeps the
    // dereference in prompter() valid.
    current() = replacement ? std::move(replacement) : std::make_unique<QtPrompter>();
    return previous;
}

}  // namespace qv
