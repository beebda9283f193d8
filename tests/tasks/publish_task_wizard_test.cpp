// The publish-task wizard offscreen over a temporary install folder with a real state file and task service:
// step flow and its warnings, account ticks and filter, the background folder scan, the settings rules and the
// generation with its refusals.
#include "tests/tasks/wizard_fixture.h"

namespace {

// Drives the real dialog through its own widgets and reads the outcome back from the messages in
// shown_, from the dialog's labels and tables, and from the workbooks and store records left on
// disk. The steps count from 0 to 3: name, accounts, material, settings. A step is left forwards
// when its own check passes, and the material step also needs a finished folder scan, so the later
// tests walk through the earlier steps first. shown_ belongs to the test rather than to a dialog
// and keeps growing, which is why many checks look at its last entry.
TEST_F(WizardTest, StepFlowWarnsAndStaysUntilEachStepIsComplete) {
    auto dialog = open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("新建发布任务"));
    EXPECT_EQ(dialog->step_text->text(), QStringLiteral("第 1 步，共 4 步"));
    EXPECT_EQ(dialog->back_button->text(), QStringLiteral("取消"));
    dialog->next_button->click();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, QStringLiteral("缺少任务名称"));
    EXPECT_EQ(dialog->step, 0);

    // Blanks around the name do not make it count as missing, so the step moves from 0 to 1.
    dialog->task_name->setText(QStringLiteral("  七月推广 "));
    press_next(*dialog);
    EXPECT_EQ(dialog->step, 1);
    // A finished step shows a tick in place of its number; the current step and the later ones
    // keep theirs.
    EXPECT_EQ(dialog->step_bar->text(),
              QStringLiteral("✓  基本信息     2  选择账号     3  选择素材     4  发布设置"));
    // No group filter is set yet, so this unticks all the accounts and the next press has nobody
    // to publish for.
    dialog->set_visible_accounts_checked(false);
    press_next(*dialog);
    EXPECT_EQ(shown_.back().text, QStringLiteral("请至少选择一个发布账号。"));
    EXPECT_EQ(dialog->step, 1);

    dialog->set_visible_accounts_checked(true);
    press_next(*dialog);
    EXPECT_EQ(dialog->step, 2);
    // The material step is refused for want of a folder, before a scan could begin.
    press_next(*dialog);
    EXPECT_EQ(shown_.back().title, QStringLiteral("未选择素材"));
    EXPECT_EQ(shown_.back().text, QStringLiteral("请先选择素材总文件夹。"));
    EXPECT_EQ(dialog->step, 2);
    // Going back is not checked: the step is left although no folder was chosen. The button reads
    // 取消 on step 0 and 上一步 from step 1 on.
    dialog->back_button->click();
    EXPECT_EQ(dialog->step, 1);
    EXPECT_EQ(dialog->back_button->text(), QStringLiteral("上一步"));
}

TEST_F(WizardTest, TicksFollowLoginStateAndTheGroupFilterKeepsHiddenTicks) {
    auto dialog = open();
    std::vector<bool> ticked;
    for (const auto& check : dialog->account_checks) ticked.push_back(check.box->isChecked());
    // The first three accounts start ticked and the fourth does not, hence the count of 3 in the
    // label.
    EXPECT_EQ(ticked, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(dialog->selected_count->text(), QStringLiteral("已选择 3 个账号"));

    // The B group is 乙号 and 丁号. 乙号 is ticked already, and the two accounts of the other group are
    // hidden but keep their ticks.
    dialog->wizard_group->setCurrentText(QStringLiteral("B组"));
    EXPECT_TRUE(dialog->account_checks[0].row->isHidden());
    dialog->set_visible_accounts_checked(true);  // ticks 丁号 only among the B group
    EXPECT_EQ(dialog->selected_count->text(), QStringLiteral("已选择 4 个账号"));
    // Takes away the two visible ticks, 4 - 2 = 2, and leaves those of the hidden rows.
    dialog->set_visible_accounts_checked(false);
    EXPECT_EQ(dialog->selected_count->text(), QStringLiteral("已选择 2 个账号"));
    std::vector<std::string> names;
    // The selection is read from the ticks and not from what the filter shows: 甲号 is returned
    // while its row is hidden.
    for (const auto& a : dialog->selected_accounts()) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"甲号", "丙号"}));
}

TEST_F(WizardTest, ScanRunsInTheBackgroundAndGivesTheOrderAndSplit) {
    auto dialog = open();
    dialog->task_name->setText(QStringLiteral("七月推广"));
    press_next(*dialog);
    press_next(*dialog);
    const fs::path root = material_tree();
    dialog->material->folder_path->setText(QString::fromStdString(root.string()));
    // The first press with a new folder starts the scan instead of moving on. Next is disabled
    // meanwhile, so a second press cannot start another scan, while back stays usable.
    dialog->next_button->click();
    EXPECT_TRUE(dialog->material->busy());
    EXPECT_FALSE(dialog->next_button->isEnabled());
    EXPECT_TRUE(dialog->back_button->isEnabled());
    wait_idle(*dialog);
    EXPECT_TRUE(dialog->next_button->isEnabled());
    EXPECT_EQ(dialog->step, 2);  // the operator presses again once the scan has finished

    std::vector<std::string> relative;
    // The root is a temporary folder, so the paths are compared relative to it.
    for (const auto& f : dialog->material->files) relative.push_back(fs::path(f).lexically_relative(root).string());
    // The order is that of the whole relative path, not files before folders: sub2/deep/y.webm
    // comes ahead of sub2/x.mp4 because "deep" sorts before "x". Endings count in either case, as
    // b.MP4 and sub1/c.AVI show.
    EXPECT_EQ(relative, (std::vector<std::string>{"a.mov", "b.MP4", "c.mp4", "sub1/c.AVI", "sub1/d.m4v", "sub1/e.Mp4",
                                                  "sub2/deep/y.webm", "sub2/x.mp4", "sub2/z.mkv", "sub3/w.mp4"}));
    EXPECT_EQ(dialog->material->scan_text->text(),
              QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 10 个视频；已选 3 个账号，按文件排序平均分配。"));
    auto* table = dialog->material->allocation;
    ASSERT_EQ(table->rowCount(), 3);
    // 10 videos over 3 accounts give 4, 3 and 3: the one left over goes to the first account.
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("4 条"));
    EXPECT_EQ(table->item(2, 1)->text(), QStringLiteral("3 条"));
    EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("七月推广.xlsx"));

    // Back to the accounts: the table follows the new ticks when the step shows again.
    dialog->back_button->click();
    // Ticks the fourth account, the one that started unticked, so the split has to be worked out
    // again.
    dialog->account_checks[3].box->setChecked(true);
    press_next(*dialog);
    // 10 videos over 4 accounts give 3, 3, 2 and 2, so the last row shows 2. The table pointer
    // taken earlier still holds, as the same widget is refilled.
    ASSERT_EQ(table->rowCount(), 4);
    EXPECT_EQ(table->item(3, 1)->text(), QStringLiteral("2 条"));
    press_next(*dialog);  // same folder, scanned: no second scan
    EXPECT_EQ(dialog->step, 3);
}

TEST_F(WizardTest, AScanEndingAfterTheStepWasLeftIsNotApplied) {
    auto dialog = open();
    dialog->task_name->setText(QStringLiteral("七月推广"));
    press_next(*dialog);
    press_next(*dialog);
    dialog->material->folder_path->setText(QString::fromStdString(material_tree().string()));
    dialog->next_button->click();
    dialog->back_button->click();  // leaves the step while the scan runs
    wait_idle(*dialog);
    // Neither the list nor the folder marked as scanned may be filled by the late result. With the
    // folder marked, a later press would take the material as scanned although the operator had
    // walked away from it.
    EXPECT_TRUE(dialog->material->files.empty());
    EXPECT_TRUE(dialog->material->scan_complete_folder.isEmpty());
}

TEST_F(WizardTest, SettingsRulesKeepTheControlsConsistent) {
    auto dialog = open();
    auto* s = dialog->settings;
    // isHidden() tells whether the widget itself was hidden, so the answer does not depend on the
    // dialog being on the screen.
    EXPECT_TRUE(s->timed_panel->isHidden());
    EXPECT_FALSE(s->switch_count->isEnabled());
    // The switch count has a meaning in 间隔发布 alone, so the choice of mode enables it.
    s->account_publish_mode->setCurrentText(QStringLiteral("间隔发布"));
    EXPECT_TRUE(s->switch_count->isEnabled());
    EXPECT_TRUE(s->music_panel->isHidden());
    s->music->setCurrentText(QStringLiteral("自定义搜索"));
    EXPECT_FALSE(s->music_panel->isHidden());
    EXPECT_FALSE(s->mount_value->isEnabled());
    // Choosing what to mount opens the text field and also sets its hint to suit that kind.
    s->mount_combo->setCurrentText(QStringLiteral("关联商品"));
    EXPECT_TRUE(s->mount_value->isEnabled());
    EXPECT_EQ(s->mount_value->placeholderText(), QStringLiteral("填写商品名称或快手商品链接"));
    s->collection_name->setText(QStringLiteral("合集一"));
    s->collection_enabled->setChecked(true);
    EXPECT_TRUE(s->collection_name->isEnabled());
    // Unticking locks the collection name but does not clear it, so a tick taken away by mistake
    // costs no typing.
    s->collection_enabled->setChecked(false);
    EXPECT_FALSE(s->collection_name->isEnabled());
    EXPECT_EQ(s->collection_name->text(), QStringLiteral("合集一"));

    // The hour counts are set while their panel is still hidden; switching the mode then has to
    // pick them up.
    s->timed_hour_spins[9]->setValue(30);
    s->timed_hour_spins[10]->setValue(30);
    s->publish_mode->setCurrentText(QStringLiteral("定时发布"));
    EXPECT_FALSE(s->timed_panel->isHidden());
    // In timed mode the daily count is the sum of the hours and cannot be typed: 30 + 30 = 60.
    EXPECT_FALSE(s->daily_count->isEnabled());
    EXPECT_EQ(s->daily_count->value(), 60);
    // Five hours of 30 would make 150, but the field stops at 99. Generation has its own refusal
    // for such a sum.
    for (int h : {11, 12, 13}) s->timed_hour_spins[static_cast<std::size_t>(h)]->setValue(30);
    EXPECT_EQ(s->daily_count->value(), 99);
    // Back in immediate mode the field can be edited again and keeps the 99; the value from before
    // timed mode does not return.
    s->publish_mode->setCurrentText(QStringLiteral("立即发布"));
    EXPECT_TRUE(s->daily_count->isEnabled());
    EXPECT_EQ(s->daily_count->value(), 99);
    // The start date can be chosen from today up to 14 days ahead, both ends included.
    EXPECT_EQ(s->timed_start_date->minimumDate(), QDate::currentDate());
    EXPECT_EQ(s->timed_start_date->maximumDate(), QDate::currentDate().addDays(14));
}

TEST_F(WizardTest, GenerationWritesOneWorkbookSplitOverTheAccounts) {
    auto dialog = open();
    reach_settings(*dialog, QStringLiteral("七月推广"));
    EXPECT_EQ(dialog->next_button->text(), QStringLiteral("确认设置并生成任务表格 →"));
    // The caption is typed with blanks around it and must reach the rows trimmed.
    dialog->settings->copywriting->caption_edit->setPlainText(QStringLiteral(" 统一文案 "));
    dialog->settings->music->setCurrentText(QStringLiteral("随机热门榜"));
    // No kind of mount is chosen, so this text must not reach the workbook even though the field
    // holds it.
    dialog->settings->mount_value->setPlainText(QStringLiteral("不该写入"));
    dialog->next_button->click();
    // If generation was refused, the last message is printed with the failure, so the reason shows
    // in the test's output.
    ASSERT_EQ(prompts("information").size(), 1u) << (shown_.empty() ? "" : shown_.back().text.toStdString());
    EXPECT_EQ(prompts("information")[0].title, QStringLiteral("生成完成"));
    EXPECT_TRUE(prompts("information")[0].text.endsWith(QStringLiteral("七月推广.xlsx\n\n表格内包含 3 个快手账号。")));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);

    ASSERT_EQ(workbooks().size(), 1u);
    // Reads the rows back from the written file, so the checks below cover what a later run would
    // load and not the dialog's memory.
    const auto rows = qv::TaskService::read_task(workbooks()[0]);
    ASSERT_EQ(rows.size(), 10u);
    std::map<std::string, int> per_account;
    // A missing key starts at 0, so this counts the rows per account: 4 + 3 + 3 = 10, the same
    // split as the preview table.
    for (const auto& row : rows) ++per_account[row["快手昵称"].get<std::string>()];
    EXPECT_EQ(per_account, (std::map<std::string, int>{{"甲号", 4}, {"乙号", 3}, {"丙号", 3}}));
    EXPECT_EQ(rows[0]["视频/图片描述(非必填)"], "统一文案");
    // The workbook holds a code for the music choice, not the label shown in the dialog.
    EXPECT_EQ(rows[0]["音乐"], "random");
    EXPECT_EQ(rows[0]["发布时间"], "立即发布");
    // An empty cell may come back as null or as an empty string; both mean that nothing was
    // mounted.
    EXPECT_TRUE(rows[0]["小程序/商品/任务(非必填)"].is_null() || rows[0]["小程序/商品/任务(非必填)"] == "");

    // The store finds the batch under the workbook's file name, ending included, while batch_name
    // is the bare task name.
    const json batch = console_.store().task_batch("七月推广.xlsx");
    EXPECT_EQ(batch["batch_name"], "七月推广");
    EXPECT_EQ(batch["accounts"], json({"甲号", "乙号", "丙号"}));
    EXPECT_EQ(batch["settings"]["source_folder"], (console_.path() / "素材").string());
    EXPECT_EQ(console_.store().task_progress_snapshot("七月推广.xlsx")["total"], 10);
}

TEST_F(WizardTest, TimedRowsSitOnTheHourGridAtLeastTwoHoursAhead) {
    auto dialog = open();
    reach_settings(*dialog, QStringLiteral("定时任务"));
    auto* s = dialog->settings;
    s->publish_mode->setCurrentText(QStringLiteral("定时发布"));
    // Two posts at 8 and one at 20 make three moments a day: 08:01, 08:30 and 20:01.
    s->timed_hour_spins[8]->setValue(2);
    s->timed_hour_spins[20]->setValue(1);
    dialog->next_button->click();
    ASSERT_EQ(workbooks().size(), 1u) << shown_.back().text.toStdString();
    const auto rows = qv::TaskService::read_task(workbooks()[0]);
    // 7200 + 300 - 60 = 7440 seconds, or 2 hours 4 minutes from now. The clock is read after the
    // generation, so the minute taken off allows for the time that has passed since.
    const QDateTime earliest = QDateTime::currentDateTime().addSecs(2 * 3600 + 5 * 60 - 60);
    for (const auto& row : rows) {
        // The first 16 characters are exactly "yyyy-MM-dd HH:mm"; whatever follows in the cell
        // would make the parse fail.
        const QString when = QString::fromStdString(qv::cell_text(row["发布时间"])).left(16);
        const QDateTime slot = QDateTime::fromString(when, QStringLiteral("yyyy-MM-dd HH:mm"));
        ASSERT_TRUE(slot.isValid()) << when.toStdString();
        EXPECT_GE(slot, earliest);
        EXPECT_TRUE(QSet<QString>({QStringLiteral("08:01"), QStringLiteral("08:30"), QStringLiteral("20:01")})
                        .contains(slot.toString(QStringLiteral("HH:mm"))))
            << when.toStdString();
    }
}

TEST_F(WizardTest, EachRefusalShowsItsTextAndWritesNothing) {
    struct Case {
        // Breaks a single rule on a settings step that is otherwise at its defaults, so the
        // message that comes can be told from the others.
        std::function<void(qv::WizardSettingsStep&)> set;
        QString title, text;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { s.account_publish_mode->setCurrentText(QStringLiteral("间隔发布")); }, QStringLiteral("账号数量不足"),
         QStringLiteral("间隔发布至少需要选择 2 个账号；如只有一个账号，请选择“顺序发布”。")},
        {[](auto& s) { s.music->setCurrentText(QStringLiteral("自定义搜索")); }, QStringLiteral("缺少音乐名称"),
         QStringLiteral("选择“自定义搜索”后，请至少填写一个音乐名称，每行填写一个。")},
        {[](auto& s) { s.copywriting->import_button->setChecked(true); }, QStringLiteral("文案池为空"),
         QStringLiteral("当前选择了批量文案模式，请先导入或生成文案，并在预览表中确认内容。")},
        {[](auto& s) { s.publish_mode->setCurrentText(QStringLiteral("定时发布")); }, QStringLiteral("缺少定时时刻"),
         QStringLiteral("选择“定时发布”后，请至少在一个时刻填写发送数量。")},
        {[](auto& s) {
             s.publish_mode->setCurrentText(QStringLiteral("定时发布"));
             // Four hours of 30 make 120, which is over the 99 allowed per day.
             for (int h = 0; h < 4; ++h) s.timed_hour_spins[static_cast<std::size_t>(h)]->setValue(30);
         },
         QStringLiteral("每天数量过多"), QStringLiteral("基于时刻设置的每天发布总数不能超过 99 条。")},
        {[](auto& s) { s.mount_combo->setCurrentText(QStringLiteral("关联小程序")); }, QStringLiteral("缺少挂载信息"),
         QStringLiteral("选择作者服务后，请填写对应的小程序、商品或任务信息。")},
        {[](auto& s) { s.collection_enabled->setChecked(true); }, QStringLiteral("缺少合集名称"),
         QStringLiteral("开启添加合集后，请填写创作者中心已有的合集名称。")},
    };
    // Each case gets a new dialog, so the setting broken by the one before does not carry over.
    // The task name can be the same every time because a refusal leaves no workbook behind.
    for (const auto& c : cases) {
        // A single account is what makes 间隔发布 fail, since it needs two; the other cases do not
        // depend on the number.
        accounts_ = {account("甲号", "A组")};
        // Without this, the message of the case before could pass for the one expected here.
        shown_.clear();
        auto dialog = open();
        reach_settings(*dialog, QStringLiteral("拒绝"));
        c.set(*dialog->settings);
        dialog->next_button->click();
        ASSERT_FALSE(shown_.empty());
        EXPECT_EQ(shown_.back().title, c.title);
        EXPECT_EQ(shown_.back().text, c.text);
        EXPECT_EQ(dialog->step, 3);
        EXPECT_TRUE(workbooks().empty());
    }
}

TEST_F(WizardTest, AnExistingTaskNameIsRefusedAndItsFileUntouched) {
    auto first = open();
    reach_settings(*first, QStringLiteral("同名"));
    first->next_button->click();
    ASSERT_EQ(workbooks().size(), 1u);
    // The write time catches a rewrite with equal content, and the bytes catch a change too quick
    // for the clock of the file system.
    const auto before = fs::last_write_time(workbooks()[0]);
    std::ifstream in(workbooks()[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});

    auto second = open();
    // The taken name passes the first step; the refusal comes with the generation at the end.
    reach_settings(*second, QStringLiteral("同名"));
    second->next_button->click();
    EXPECT_EQ(shown_.back().title, QStringLiteral("生成失败"));
    EXPECT_EQ(shown_.back().text, QStringLiteral("任务“同名”已经存在。请更换任务名称，或先删除原任务。"));
    EXPECT_EQ(fs::last_write_time(workbooks()[0]), before);
    std::ifstream again(workbooks()[0], std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), bytes);
}

TEST_F(WizardTest, EditRewritesPendingRowsAndKeepsPublishedOnes) {
    auto dialog = open();
    reach_settings(*dialog, QStringLiteral("编辑我"));
    dialog->settings->copywriting->caption_edit->setPlainText(QStringLiteral("旧文案"));
    dialog->next_button->click();
    ASSERT_EQ(workbooks().size(), 1u);
    const fs::path path = workbooks()[0];
    // Marks rows 0 and 4 of the 10 as published, so the edit has rows to keep at the start and in
    // the middle.
    console_.store().set_task_progress("编辑我.xlsx", {0, 4}, 10);
    const auto before = qv::TaskService::read_task(path);

    const json batch = console_.store().task_batch("编辑我.xlsx");
    std::vector<fs::path> stopped;
    // The edit gets the workbook, the stored settings and the batch, plus a callback that here
    // just notes which workbook it was called for.
    auto edit = open(PublishTaskDialog::Edit{path, batch["settings"], batch,
                                             [&](const fs::path& member) { stopped.push_back(member); }});
    EXPECT_EQ(edit->windowTitle(), QStringLiteral("编辑发布任务设置"));
    EXPECT_EQ(edit->task_name->text(), QStringLiteral("编辑我"));
    EXPECT_EQ(edit->settings->copywriting->caption_edit->toPlainText(), QStringLiteral("旧文案"));
    // The material is there as soon as the dialog opens, so the presses below pass the material
    // step without waiting for a scan.
    EXPECT_EQ(edit->material->files.size(), 10u);
    // The accounts of an existing task are fixed: their boxes show the selection but cannot be
    // changed.
    EXPECT_FALSE(edit->account_checks[0].box->isEnabled());
    EXPECT_EQ(edit->selected_count->text(), QStringLiteral("已选择 3 个账号"));
    press_next(*edit);
    press_next(*edit);
    press_next(*edit);
    ASSERT_EQ(edit->step, 3);
    EXPECT_EQ(edit->next_button->text(), QStringLiteral("保存任务设置"));
    edit->settings->copywriting->caption_edit->setPlainText(QStringLiteral("新文案"));
    edit->next_button->click();
    EXPECT_EQ(shown_.back().title, QStringLiteral("保存完成"));

    const auto after = qv::TaskService::read_task(path);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Published rows must be equal in all their fields. The pending ones take the new caption
        // but keep their video, so the edit does not deal the files out again.
        if (i == 0 || i == 4) {
            EXPECT_EQ(after[i], before[i]) << i;
        } else {
            EXPECT_EQ(after[i]["视频/图片描述(非必填)"], "新文案") << i;
            EXPECT_EQ(after[i]["视频/图片路径(必填)"], before[i]["视频/图片路径(必填)"]) << i;
        }
    }
    EXPECT_EQ(console_.store().task_batch("编辑我.xlsx")["settings"]["caption"], "新文案");
    EXPECT_EQ(stopped, std::vector<fs::path>{path});  // its accounts' run states become "已停止"
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform when the QApplication is built, so this has to come first; the tests
    // then run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
