#pragma once
// What the frame asks of the account service (browser lookup, login checks). The start wires the real ones;
// tests hand in their own. An empty function means the service is not there.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/preflight_report.h"
#include "core/base/records.h"

namespace qv {

struct ConsoleServices {
    // Path of the browser; throws std::exception whose text is the finished message when none is found.
    std::function<std::string()> chrome_path;
    // Confirms one account's login (saving its new state) and answers the report line.
    std::function<LoginCheckLine(const Account&)> validate_login;
};

// `auto_check` of the update configuration: absent counts as on; false, 0, null and empty values are off.
bool update_auto_check_enabled(const nlohmann::ordered_json& update_config);

}  // namespace qv
