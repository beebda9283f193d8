#pragma once
// The window-less host of the publish-page automation in an account run: plain values under the legacy
// control names, set per row from the task row and the task settings, and log lines forwarded to the run.
#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/devtools/page.h"
#include "publishing/automation_host.h"

namespace qv {

struct _BoolControl {
    bool value = false;
    bool isChecked() const { return value; }
};

struct _TextControl {
    std::string value;
    const std::string& currentText() const { return value; }
    const std::string& toPlainText() const { return value; }
};

struct _Emitter {
    std::function<void(const std::string&)> callback;
    void emit(const std::string& message) const {
        if (callback) callback(message);
    }
};

struct _Signals {
    _Emitter txt;
    _Emitter txt2;
};

class LegacyAdapter : public AutomationHost {
public:
    // `log_fd` is the run log held open by the run; the adapter neither writes nor closes it.
    LegacyAdapter(std::function<void(const std::string&)> callback, int log_fd = -1);

    // Sets every per-post control anew from the row; settings fall back to the previous row's when empty.
    void configure_for_row(const nlohmann::ordered_json& row, const nlohmann::ordered_json& task_settings = {});

    // Chooses the task's collection on the publish page when the settings ask for one; throws
    // "合集设置失败：{reason}".
    void apply_task_page_rules(const Page& page);
    // Clicks the task's group-buy brand scope; a failure is only logged.
    void apply_groupbuy_brand_scope(const Page& page);
    // The collection, then the brand scope where the post can carry group-buy goods (the row mounts goods or
    // the settings name a scope): elsewhere the scope's texts are absent and looking for them would only cost
    // every post a wait and a failure line.
    void apply_page_rules(const Page& page) override;

    int break_flag() const override { return break_flag_.load(); }
    void emit_txt(const std::string& line) override { ms.txt.emit(line); }
    bool radioButton_6_checked() const override { return radioButton_6.isChecked(); }
    bool radioButton_checked() const override { return radioButton.isChecked(); }
    bool radioButton_2_checked() const override { return radioButton_2.isChecked(); }
    bool radioButton_4_checked() const override { return radioButton_4.isChecked(); }
    std::string textEdit_text() const override { return textEdit.toPlainText(); }

    // The run's stop and pause act between rows; the adapter keeps the flag at "run" for its whole life.
    std::atomic<int> break_flag_{BREAK_FLAG_RUN};
    _Signals ms;
    _BoolControl radioButton_6, radioButton, radioButton_2, radioButton_4;
    _TextControl textEdit;
    nlohmann::ordered_json task_settings = nlohmann::ordered_json::object();
    // The row's "作者服务(非必填)" cell, set by configure_for_row.
    std::string mount_type;
    int log_txt = -1;
    // Mirrors of the older edition's controls; no step of the automation reads them.
    _BoolControl checkBox_3, radioButton_23, radioButton_42;
    _TextControl textEdit_4, comboBox_7, comboBox_9;
};

}  // namespace qv
