#pragma once
// The violation monitor's three history tabs: "风险总览" (four figures, a summary per risk type, the account
// ranking), "违规记录" (every record, its detail and rule hint) and "账号风险" (each account's score). All three
// are rebuilt from the whole violation history by refresh(); deleting ticked rows clears local history only.
#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "violations/engine/violation_datasets.h"
#include "violations/violation_dataset_table.h"

class QComboBox;
class QLabel;
class QTableWidget;
class QWidget;

namespace qv {

class JsonStore;
class ViolationRecordStore;

class ViolationHistoryTabs {
public:
    using LogFn = std::function<void(const QString&)>;
    ViolationHistoryTabs(ViolationRecordStore& records, JsonStore& store, LogFn log);
    ~ViolationHistoryTabs();

    QWidget* build_overview_tab(QWidget* parent);
    QWidget* build_records_tab(QWidget* parent);
    QWidget* build_risk_tab(QWidget* parent);

    // Rebuilds the three datasets, the figures and the ranking from the stored records and accounts.
    void refresh();
    // Asks, deletes what the ticked rows of the dataset's shown page stand for, logs and refreshes.
    void delete_ticked(ViolationDataset dataset);
    void show_record_detail();
    void show_rule_hint();

    ViolationDatasetTable& dataset(ViolationDataset which);

    std::unique_ptr<ViolationDatasetTable> overview, records, risk;
    QComboBox* overview_type = nullptr;
    QComboBox* risk_level = nullptr;
    QComboBox* record_month = nullptr;
    QComboBox* record_handling = nullptr;
    QComboBox* record_account = nullptr;
    QLabel* metric_labels[4] = {};
    QTableWidget* ranking_table = nullptr;

private:
    // The record table's focused row, or -1 after the "请选择记录" box.
    int current_record_row();

    ViolationRecordStore& records_store_;
    JsonStore& store_;
    LogFn log_;
    QWidget* dialog_parent_ = nullptr;
};

}  // namespace qv
