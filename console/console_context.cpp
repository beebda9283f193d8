#include "console/console_context.h"

#include "console/app_constants.h"
#include "console/prompter.h"
#include "core/accounts/account_service.h"
#include "core/base/app_paths.h"
#include "core/browser/chrome_lookup.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "publishing/publish_records.h"
#include "updater/client/update_client.h"

namespace qv {

namespace {

class StarterRunControl : public TaskRunControl {
public:
    explicit StarterRunControl(TaskStarter& starter) : starter_(starter) {}
    void start_publish() override { starter_.start_publish(); }
    void stop_all_tasks() override { starter_.stop_all_tasks(); }

private:
    TaskStarter& starter_;
};

JsonStore* opened_store(JsonStore* given, std::unique_ptr<JsonStore>& owned) {
    if (given) return given;
    owned = std::make_unique<JsonStore>(config_file());
    return owned.get();
}

}  // namespace

ConsoleContext::ConsoleContext(JsonStore* store) : ConsoleContext(store, Options{}) {}

ConsoleContext::ConsoleContext(JsonStore* store, Options options)
    : ConsoleContext(store, options, process_worker_launcher()) {}

ConsoleContext::ConsoleContext(JsonStore* store, Options options, WorkerLauncher launcher)
    : store_(opened_store(store, owned_store_)), run_log(runtime_log_file()), settings(*store_) {
    if (options.account_service) {
        // Creates "账号文件夹" and gives saved accounts whose DevTools port is unusable a fresh one.
        account_service = std::make_unique<AccountService>(app_dir(), *store_);
        services.chrome_path = [] { return chrome_path(); };
        services.validate_login = [accounts = account_service.get()](const Account& account) {
            auto [ok, detail] = accounts->validate_login(account);
            return LoginCheckLine{QString::fromStdString(account.name), ok, QString::fromStdString(detail)};
        };
    }
    task_service = std::make_unique<TaskService>(app_dir());
    publish_record_store = std::make_unique<PublishRecordStore>(publish_records_db());
    update_client = std::make_unique<IncrementalUpdateClient>(update_config_file(), std::string(APP_VERSION),
                                                              APP_VERSION_CODE);
    task_queue = std::make_unique<TaskQueue>(*store_, account_service ? &account_service->proxies : nullptr, app_dir(),
                                             std::move(launcher));
    task_starter = std::make_unique<TaskStarter>(*task_queue, *task_service, *store_);
    task_run_control = std::make_unique<StarterRunControl>(*task_starter);
    task_starter->run_options = [this] {
        return RunOptions{settings.max_workers(), settings.headless(), false};
    };
    task_starter->prompts.tell = [](PromptKind kind, const std::string& title, const std::string& text) {
        const QString t = QString::fromStdString(title), x = QString::fromStdString(text);
        if (kind == PromptKind::Information)
            prompter().information(nullptr, t, x);
        else if (kind == PromptKind::Warning)
            prompter().warning(nullptr, t, x);
        else
            prompter().critical(nullptr, t, x);
    };
    task_starter->prompts.ask = [](const std::string& title, const std::string& text, bool warning_style) {
        // "确认真实发布" is a warning box whose default is No; the others are questions, also No by default.
        return prompter().question(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                                   QMessageBox::No) == QMessageBox::Yes;
    };
}

ConsoleContext::~ConsoleContext() = default;

}  // namespace qv
