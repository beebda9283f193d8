#pragma once
// The publish records page and the task pool over a temporary install folder: real state store, task service and
// workbooks, a records database that the `sqlite3` program writes as an independent writer, a retry queue that
// records what it is given, and a prompter that records boxes and answers from a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QVBoxLayout>
#include <QWidget>

#include "console/console_context.h"
#include "console/console_page.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/queue/retry_queue.h"
#include "tests/support/bare_page_host.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"

namespace qv::testing {

class RecordingRetryQueue : public RetryQueue {
public:
    bool enqueue_retry(const RetryJob& job) override {
        jobs.push_back(job);
        return accept;
    }
    std::vector<RetryJob> jobs;
    bool accept = true;
};

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = &console.context();
        previous_ = set_prompter(std::make_unique<RecordingPrompter>(&prompts, &answers));
    }
    void TearDown() override { set_prompter(std::move(previous_)); }

    // Runs SQL through the sqlite3 program on the console's records database.
    void sqlite(const std::string& sql) {
        QProcess p;
        p.start("sqlite3", {QString::fromStdString(context->publish_record_store->path().string())});
        ASSERT_TRUE(p.waitForStarted());
        p.write(QByteArray::fromStdString(".timeout 5000\n" + sql + "\n"));
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            out += c;
            if (c == '\'') out += '\'';
        }
        return out + "'";
    }
    // One record as the worker writes it; the created_at text orders nothing (ids do).
    void insert(const std::string& task_path, const std::string& account, long long row, const std::string& media,
                const std::string& status, const std::string& stage = "", const std::string& reason = "",
                const std::string& advice = "") {
        const std::string task_name = std::filesystem::path(task_path).stem().string();
        sqlite("INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path, publish_type, "
               "status, failure_stage, failure_reason, failure_advice, created_at) VALUES (" +
               quoted(task_name) + "," + quoted(task_path) + "," + quoted(account) + "," + std::to_string(row) + "," +
               quoted(media) + ",'本地视频'," + quoted(status) + "," + quoted(stage) + "," + quoted(reason) + "," +
               quoted(advice) + ",'2026-12-18 10:00:00');");
    }

    void add_account(const std::string& name) {
        Account a;
        a.name = name;
        a.group = "默认分组";
        a.profile_dir = (console.path() / "账号文件夹" / name).string();
        a.port = 9300 + static_cast<int>(context->store().accounts().size());
        context->store().upsert_account(a);
    }
    // A workbook made by the task service: the accounts take contiguous runs of the media paths.
    std::filesystem::path workbook(const std::string& name, const std::vector<std::string>& accounts,
                                   const std::vector<std::string>& media) {
        TaskGeneration g;
        for (const auto& n : accounts) {
            Account a;
            a.name = n;
            g.accounts.push_back(a);
        }
        g.scanned_files = media;
        g.task_name = name;
        g.defaults = nlohmann::ordered_json{{"发布时间", "立即发布"}};
        return context->task_service->generate(g).begin()->second;
    }
    static std::string resolved(const std::filesystem::path& p) { return std::filesystem::weakly_canonical(p).string(); }

    TempConsole console;
    ConsoleContext* context = nullptr;
    BarePageHost host;
    RecordingRetryQueue queue;
    std::vector<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;

private:
    std::unique_ptr<Prompter> previous_;
};

}  // namespace qv::testing
