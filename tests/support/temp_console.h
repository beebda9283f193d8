#pragma once
// A console install folder of a test's own: a temporary folder with "assets", set as the install folder, its
// state file, and a ConsoleContext built over them on first use (without the account service unless asked).
// Only window tests include this header.
#include <filesystem>
#include <memory>

#include "console/console_context.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "tests/support/temp_home.h"

namespace qv::testing {

class TempConsole {
public:
    TempConsole() {
        std::filesystem::create_directories(folder_.path() / "assets");
        set_app_dir(folder_.path());
    }
    ~TempConsole() {
        context_.reset();
        store_.reset();
    }

    const std::filesystem::path& path() const { return folder_.path(); }

    // "assets/config.json", opened on first use.
    JsonStore& store() {
        if (!store_) store_ = std::make_unique<JsonStore>(folder_.path() / "assets" / "config.json");
        return *store_;
    }

    // Built on first use over store(); the services of the pre-run check stay empty without the account service.
    ConsoleContext& context(ConsoleContext::Options options = {.account_service = false}) {
        if (!context_) context_ = std::make_unique<ConsoleContext>(&store(), options);
        return *context_;
    }
    // Ends the context (its windows must be gone), so the next context() builds a fresh one.
    void reset_context() { context_.reset(); }

private:
    TempDir folder_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<ConsoleContext> context_;
};

}  // namespace qv::testing
