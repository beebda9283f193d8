#pragma once
// The publish-task wizard's test fixture: a temporary install folder with a real state file and task service, a
// prompter that records every box (and answers file dialogs from a queue), accounts in two groups, and a tree of
// material files.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QSet>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "console/background_task.h"
#include "core/workbooks/task_service.h"
#include "tasks/publish_task_wizard.h"
#include "tasks/wizard_copywriting_tab.h"
#include "tasks/wizard_material_step.h"
#include "tasks/wizard_settings_step.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qv::PublishTaskDialog;

namespace {

qv::Account account(const std::string& name, const std::string& group, const std::string& status = "登录正常") {
    qv::Account a;
    a.name = name;
    a.group = group;
    a.profile_dir = "/tmp/" + name;
    a.port = 9300;
    a.status = status;
    return a;
}

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Answers open and save dialogs with the queued paths (empty once used up).
class FilePrompter : public qv::testing::RecordingPrompter {
public:
    using RecordingPrompter::RecordingPrompter;
    std::deque<QString> files;
    QString open_file(QWidget* w, const QString& caption, const QString& dir, const QString& filter) override {
        RecordingPrompter::open_file(w, caption, dir, filter);
        return next();
    }
    QString save_file(QWidget* w, const QString& caption, const QString& name, const QString& filter) override {
        RecordingPrompter::save_file(w, caption, name, filter);
        return next();
    }

private:
    QString next() {
        if (files.empty()) return {};
        QString path = files.front();
        files.pop_front();
        return path;
    }
};

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prompter = std::make_unique<FilePrompter>(&shown_, &answers_);
        files_ = &prompter->files;
        previous_ = qv::set_prompter(std::move(prompter));
        accounts_ = {account("甲号", "A组"), account("乙号", "B组"), account("丙号", "A组"), account("丁号", "B组", "登录失效")};
    }
    void TearDown() override { qv::set_prompter(std::move(previous_)); }

    std::unique_ptr<PublishTaskDialog> open(std::optional<PublishTaskDialog::Edit> edit = std::nullopt) {
        auto dialog = std::make_unique<PublishTaskDialog>(*console_.context().task_service, &console_.store(), tasks_,
                                                          accounts_, nullptr, std::move(edit));
        dialog->show();
        return dialog;
    }
    // The next button, then the scan it may have started, to its end.
    void press_next(PublishTaskDialog& dialog) {
        dialog.next_button->click();
        wait_idle(dialog);
    }
    void wait_idle(PublishTaskDialog& dialog) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((dialog.material->busy() || !tasks_.running().isEmpty()) && std::chrono::steady_clock::now() < until) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QApplication::processEvents();
    }
    // Ten videos in a tree, plus files that are not videos.
    fs::path material_tree() {
        const fs::path root = console_.path() / "素材";
        for (const char* name : {"b.MP4", "a.mov", "notes.txt", "sub2/z.mkv", "sub2/deep/y.webm", "sub1/c.AVI",
                                 "sub1/d.m4v", "sub1/e.Mp4", "sub1/cover.jpg", "c.mp4", "sub2/x.mp4", "sub3/readme.md",
                                 "sub3/w.mp4"})
            touch(root / name);
        return root;
    }
    // Through steps 1 to 3 with the tree scanned; the dialog is then on step 4.
    void reach_settings(PublishTaskDialog& dialog, const QString& name) {
        dialog.task_name->setText(name);
        press_next(dialog);
        press_next(dialog);
        dialog.material->folder_path->setText(QString::fromStdString(material_tree().string()));
        press_next(dialog);  // starts the scan
        press_next(dialog);  // the folder has been scanned: moves on
        ASSERT_EQ(dialog.step, 3);
    }
    std::vector<qv::testing::Prompt> prompts(const QString& kind) const {
        std::vector<qv::testing::Prompt> out;
        for (const auto& p : shown_) {
            if (p.kind == kind) out.push_back(p);
        }
        return out;
    }
    std::vector<fs::path> workbooks() { return console_.context().task_service->task_files(); }

    qv::testing::TempConsole console_;
    qv::BackgroundTasks tasks_;
    std::vector<qv::Account> accounts_;
    std::vector<qv::testing::Prompt> shown_;
    std::deque<QMessageBox::StandardButton> answers_;
    std::unique_ptr<qv::Prompter> previous_;
    std::deque<QString>* files_ = nullptr;
};

}  // namespace
