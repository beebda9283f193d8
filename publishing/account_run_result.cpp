/*
 * Turns the outcome of one account's run into ordered JSON; false flags are left out, so a reader
 * must take a missing one as false.
 */
#include "publishing/account_run_result.h"

namespace qv {

nlohmann::ordered_json to_json(const AccountRunResult& r) {
    nlohmann::ordered_json doc = {{"account", r.account}, {"success", r.success}, {"failed", r.failed}};
    if (r.no_assigned_rows) doc["no_assigned_rows"] = true;
    if (r.already_completed) doc["already_completed"] = true;
    if (r.dry_run) doc["dry_run"] = true;
    if (r.daily_limit_reached) {
        doc["daily_limit_reached"] = true;
        doc["published_today"] = r.published_today;
        doc["daily_limit"] = r.daily_limit;
    }
    // The failure report is converted by its own to_json overload.
    if (r.error) doc["error"] = to_json(*r.error);
    return doc;
}

}  // namespace qv
