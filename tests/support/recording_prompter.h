/*
 * Each dialog call becomes an entry in a list that the test owns, in call order, and returns at
 * once. Questions also take their reply from the front of a queue owned by the test, while the
 * file and folder pickers return an empty path. Because both containers are reached through
 * pointers, a test can add answers or inspect entries while the window holds the prompter.
 */
#pragma once
// A Prompter that records every box and answers from a script, so window tests never block on a dialog.
#include <deque>
#include <vector>

#include "console/prompter.h"

namespace qv::testing {

struct Prompt {
    QString kind;
    QString title;
    QString text;
};

class RecordingPrompter : public Prompter {
public:
    // Neither container is owned or checked for null, so both must outlive this object.
    std::vector<Prompt>* shown;
    std::deque<QMessageBox::StandardButton>* answers;

    RecordingPrompter(std::vector<Prompt>* shown_out, std::deque<QMessageBox::StandardButton>* scripted)
        : shown(shown_out), answers(scripted) {}

    void information(QWidget*, const QString& title, const QString& text) override { add("information", title, text); }
    void warning(QWidget*, const QString& title, const QString& text) override { add("warning", title, text); }
    void critical(QWidget*, const QString& title, const QString& text) override { add("critical", title, text); }
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButton) override {
        add("question", title, text);
        // With no answer left the reply is No, whatever default button the caller passed. A queue
        // holding just Yes answers two questions with Yes, then No.
        if (answers->empty()) return QMessageBox::No;
        auto answer = answers->front();
        answers->pop_front();
        return answer;
    }
    QString open_file(QWidget*, const QString& caption, const QString&, const QString&) override {
        add("open_file", caption, {});
        // An empty string is also what QFileDialog returns on cancel, so callers take their
        // cancelled path.
        return {};
    }
    QString save_file(QWidget*, const QString& caption, const QString&, const QString&) override {
        add("save_file", caption, {});
        return {};
    }
    QString existing_directory(QWidget*, const QString& caption, const QString&) override {
        add("existing_directory", caption, {});
        return {};
    }

private:
    void add(const char* kind, const QString& title, const QString& text) {
        shown->push_back({QString::fromLatin1(kind), title, text});
    }
};

}  // namespace qv::testing
