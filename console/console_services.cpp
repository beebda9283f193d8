/*
 * Turns the loosely typed `auto_check` entry into a yes or no, so a value of an unexpected JSON
 * type still gives an answer.
 */
#include "console/console_services.h"

namespace qv {

bool update_auto_check_enabled(const nlohmann::ordered_json& update_config) {
    if (!update_config.is_object() || !update_config.contains("auto_check")) return true;
    const auto& value = update_config["auto_check"];
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    // Text counts by length alone: "0" is on.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace qv
