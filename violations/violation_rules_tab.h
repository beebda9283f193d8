#pragma once
// The violation monitor's tab "清理规则": the action and switch of each risk type and the safety limits. It shows
// the settings as loaded or as last edited; storing them is the page's saving.
#include <functional>
#include <vector>

#include "violations/engine/violation_settings.h"

class QCheckBox;
class QComboBox;
class QSpinBox;
class QTableWidget;
class QWidget;

namespace qv {

class ViolationRulesTab {
public:
    QWidget* build(QWidget* parent, const ViolationSettings& settings);
    // The recommended actions, limits, range and switches; the enable ticks stay as they are.
    void reset_recommended();
    // Replaces `actions` and `enabled` whole and sets the limits, range and switches from the controls.
    void write_into(ViolationSettings& settings) const;

    std::function<void()> on_save;

    QTableWidget* rule_table = nullptr;
    std::vector<QComboBox*> rule_combos;
    QSpinBox* once_limit = nullptr;
    QSpinBox* daily_limit = nullptr;
    QSpinBox* review_minutes = nullptr;
    QComboBox* scan_range = nullptr;
    QCheckBox* evidence = nullptr;
    QCheckBox* verify = nullptr;
    QCheckBox* surge_pause = nullptr;
};

}  // namespace qv
