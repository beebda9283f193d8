#pragma once
// What one account's run reports back: counts, and only the flags that apply.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "publishing/publish_failure.h"

namespace qv {

struct AccountRunResult {
    std::string account;
    int success = 0;
    int failed = 0;
    bool no_assigned_rows = false;
    bool already_completed = false;
    bool dry_run = false;
    bool daily_limit_reached = false;
    int published_today = 0;  // with daily_limit_reached
    int daily_limit = 0;      // with daily_limit_reached
    std::optional<PublishFailureReport> error;
};

// account, success and failed always; the other members only when they apply.
nlohmann::ordered_json to_json(const AccountRunResult& result);

}  // namespace qv
