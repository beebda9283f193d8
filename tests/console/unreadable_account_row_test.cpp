// The console started as the program starts it, on a state file where one account row cannot be read: the other
// accounts stay listed and usable, the row is told once and stays in the file as it is.
#include <gtest/gtest.h>

#include <fstream>

#include <QApplication>
#include <QTableWidget>

#include "app/console_app.h"
#include "console/account_centre_services.h"
#include "console/account_frame_page.h"
#include "console/group_management_dialog.h"
#include "console/main_window.h"
#include "console/proxy_manager_dialog.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"

namespace {

using json = nlohmann::ordered_json;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json account_row(const std::string& name, const std::filesystem::path& root, int port) {
    return {{"name", name}, {"group", "一组"}, {"profile_dir", (root / name).string()}, {"port", port},
            {"status", "登录正常"}};
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(UnreadableAccountRow, LeavesTheOtherAccountsUsableAndStaysInTheFileAsItIs) {
    qv::testing::TempConsole console;
    std::vector<qv::testing::Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;
    auto previous = qv::set_prompter(std::make_unique<qv::testing::RecordingPrompter>(&prompts, &answers));

    const auto root = console.path() / "账号文件夹";
    json bad = account_row("乙", root, 9601);
    bad["followers"] = {"1.2万"};  // a list where the record takes text
    auto doc = qv::JsonStore::default_document();
    doc["accounts"] = {account_row("甲", root, 9600), bad, account_row("丙", root, 9602)};
    const auto state_file = console.path() / "assets" / "config.json";
    {
        std::ofstream(state_file, std::ios::binary) << qv::JsonStore::serialise(doc);
    }

    auto& context = console.context({.account_service = true});
    std::unique_ptr<qv::MainWindow> window;
    ASSERT_NO_THROW(window = std::make_unique<qv::MainWindow>(context, qv::make_console_pages(context)));
    window->show();
    for (int index = 0; index < 6; ++index) {
        SCOPED_TRACE(index);
        EXPECT_NO_THROW(window->switch_page(index));
        QApplication::processEvents();
    }

    auto& accounts = dynamic_cast<qv::AccountFramePage&>(window->page(1));
    ASSERT_EQ(accounts.account_table->rowCount(), 2);
    QStringList listed;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < accounts.account_table->columnCount(); ++c)
            if (auto* item = accounts.account_table->item(r, c)) listed << item->text();
    EXPECT_TRUE(listed.contains("甲"));
    EXPECT_TRUE(listed.contains("丙"));
    EXPECT_FALSE(listed.contains("乙"));

    {
        auto services = qv::account_centre_services(*context.account_service);
        qv::GroupManagementDialog groups(context.store(), services, window.get());
        qv::ProxyManagerDialog proxies(services, context.store(), context.background_tasks, window.get());
        QStringList counts;
        for (int r = 0; r < groups.group_table->rowCount(); ++r)
            counts << groups.group_table->item(r, 0)->text() + "=" + groups.group_table->item(r, 1)->text();
        EXPECT_TRUE(counts.contains("一组=2")) << counts.join(",").toStdString();
    }

    // Told once, naming the account and what is wrong; no box stops the start.
    const std::string log = read_file(context.run_log.file());
    EXPECT_EQ(count_of(log, "账号“乙”的记录无法读取：账号记录无效：字段“followers”的值类型不正确。"), 1) << log;
    EXPECT_TRUE(prompts.empty());

    // Another change saves the whole file; the row is still there, unchanged, in its place.
    context.store().add_group("新分组");
    const json saved = json::parse(read_file(state_file));
    ASSERT_EQ(saved["accounts"].size(), 3u);
    EXPECT_EQ(saved["accounts"][1], bad);

    window.reset();
    context.background_tasks.stop_all(30000);
    qv::set_prompter(std::move(previous));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
