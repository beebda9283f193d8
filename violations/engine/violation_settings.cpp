/*
 * Builds the default rule settings once, lays a caller's JSON over a copy of them and answers
 * lookups on the outcome. Both lookups tolerate a missing or misshapen group: the action falls
 * back to ACTION_RECORD and the switch falls back to on. A scan result is also turned into JSON
 * here.
 */
#include "violations/engine/violation_settings.h"

namespace qv {

using Json = nlohmann::ordered_json;

const ViolationSettings& DEFAULT_VIOLATION_SETTINGS() {
    static const ViolationSettings defaults = [] {
        Json actions = Json::object();
        Json enabled = Json::object();
        // Paired with RISK_TYPES by index: 0 to 2 delete, 3 and 4 go to review, 5 and 6 are
        // recorded. Reordering or extending RISK_TYPES needs the same change here, because the
        // loop indexes this array up to RISK_TYPES.size().
        const std::string_view action_of[] = {ACTION_DELETE, ACTION_DELETE, ACTION_DELETE, ACTION_REVIEW,
                                              ACTION_REVIEW, ACTION_RECORD, ACTION_RECORD};
        for (size_t i = 0; i < RISK_TYPES.size(); ++i) {
            actions[std::string(RISK_TYPES[i])] = std::string(action_of[i]);
            enabled[std::string(RISK_TYPES[i])] = true;
        }
        Json d = Json::object();
        d["actions"] = actions;
        d["enabled"] = enabled;
        d["once_limit"] = 5;
        d["daily_limit"] = 20;
        d["review_minutes"] = 15;
        d["scan_range"] = "最近30天，最多200条";
        d["save_evidence"] = true;
        d["verify_action"] = true;
        d["surge_pause"] = true;
        d["idle_enabled"] = false;
        d["idle_delay_minutes"] = 10;
        d["idle_frequency_hours"] = 24;
        d["idle_accounts"] = Json::array();
        d["last_idle_scan_at"] = "";
        return d;
    }();
    return defaults;
}

ViolationSettings merged_violation_settings(const Json& raw) {
    ViolationSettings out = DEFAULT_VIOLATION_SETTINGS();
    if (!raw.is_object()) return out;
    for (auto& [key, value] : raw.items()) {
        // An `actions` object holding just "私密" changes that type and leaves the other six at
        // their defaults.
        if ((key == "actions" || key == "enabled") && value.is_object()) {
            for (auto& [k, v] : value.items()) out[key][k] = v;
        } else {
            // Replaces the default whole, so a non-object `actions` drops the group and
            // violation_action then answers ACTION_RECORD for every type.
            out[key] = value;
        }
    }
    return out;
}

std::string violation_action(const ViolationSettings& settings, std::string_view risk_type) {
    auto it = settings.find("actions");
    if (it == settings.end() || !it->is_object()) return std::string(ACTION_RECORD);
    auto a = it->find(std::string(risk_type));
    return a != it->end() && a->is_string() ? a->get<std::string>() : std::string(ACTION_RECORD);
}

bool violation_type_enabled(const ViolationSettings& settings, std::string_view risk_type) {
    auto it = settings.find("enabled");
    if (it == settings.end() || !it->is_object()) return true;
    auto e = it->find(std::string(risk_type));
    if (e == it->end()) return true;
    if (e->is_boolean()) return e->get<bool>();
    if (e->is_number()) return e->get<double>() != 0;
    // The string "false" or an empty array is therefore on, while null is off.
    return !e->is_null();  // any other value counts as on
}

Json ViolationScanResult::to_json() const {
    Json j = {{"account", account}, {"risk_count", risk_count}, {"auto_deleted", auto_deleted}, {"result", result}};
    if (result == SCAN_FAILED) j["error"] = error;
    return j;
}

}  // namespace qv
