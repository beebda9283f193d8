/*
 * Loads the run controls once from the store and afterwards keeps them in memory; the setters
 * announce a real change through changed() and write nothing back.
 */
#include "console/console_settings.h"

#include <algorithm>

#include "core/base/json_values.h"
#include "core/store/json_store.h"

namespace qv {

ConsoleSettings::ConsoleSettings(JsonStore& store) {
    store.with_data([this](const JsonStore::json& data) {
        const auto settings = data.value("settings", JsonStore::json::object());
        // Settings of another type leave both defaults standing.
        if (!settings.is_object()) return;
        if (settings.contains("headless")) {
            const auto& value = settings["headless"];
            // Only a real "off" turns the headless box off; anything unreadable keeps the default.
            if (value.is_boolean()) headless_ = value.get<bool>();
            else if (auto number = json_whole_number(value)) headless_ = *number != 0;
        }
        if (settings.contains("max_workers")) {
            if (auto number = json_whole_number(settings["max_workers"])) {
                // The clamp runs on 64 bits before the narrowing, so a stored 5000000000 becomes
                // 24 instead of wrapping.
                max_workers_ = static_cast<int>(std::clamp<std::int64_t>(*number, MIN_WORKERS, MAX_WORKERS));
            }
        }
    });
}

void ConsoleSettings::set_headless(bool on) {
    if (on == headless_) return;
    headless_ = on;
    emit changed();
}

void ConsoleSettings::set_max_workers(int count) {
    count = std::clamp(count, MIN_WORKERS, MAX_WORKERS);
    // Compared after the clamp: asking for 30 while at 24 emits nothing.
    if (count == max_workers_) return;
    max_workers_ = count;
    emit changed();
}

}  // namespace qv
