// Where the wizard's material and captions come from: the cloud editing service (listing, ticks, snapshot, the
// task it generates), results that arrive after the operator switched source, the copywriting pool's files, and
// AI generation against the chat-completion imitation.
#include "tests/tasks/wizard_fixture.h"

#include <QProgressBar>

#include "core/base/endpoints.h"
#include "tasks/wizard_ai_page.h"
#include "tasks/wizard_cloud_page.h"
#include "tests/imitations/ai_chat/ai_chat_imitation.h"
#include "tests/imitations/cloud_editing_service.h"
#include "tests/support/peer_tools.h"

namespace {

using qv::testing::AiChatImitation;

std::string origin_of(const std::string& base) { return base.substr(0, base.find("/prod-api")); }

// Points the cloud endpoint at service_ and gives it three tasks for three cases: t1 is partly
// finished (3 of 5), t2 has nothing finished and must not be selectable, and t3 is complete (2 of
// 2).
class CloudWizardTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        // Starts from the current endpoints, so only the cloud address and its certificate file
        // change.
        qv::Endpoints e = qv::endpoints();
        e.cloud_editing = origin_of(service_.base_url());
        e.ca_file = service_.ca_file();
        qv::set_endpoints(e);
        service_.add_task({{"id", "t1"}, {"taskName", "春季新品"}, {"publishNum", 5}, {"completeNum", 3}});
        service_.add_task({{"id", "t2"}, {"taskName", "尚在剪辑"}, {"publishNum", 4}, {"completeNum", 0}});
        service_.add_task({{"id", "t3"}, {"taskName", "夏日特惠"}, {"publishNum", 2}, {"completeNum", 2}});
        // Each list is as long as its task's completeNum. The snapshot compares the ticked counts
        // with what it reads, so a shorter list would make it refuse.
        service_.set_videos("t1", {url("a1.mp4"), url("a2.mp4"), url("a3.mp4")});
        service_.set_videos("t3", {url("b1.mp4"), url("b2.mp4")});
    }
    void TearDown() override {
        // The endpoints live outside the fixture and would carry over into the next test, so they
        // go back to the defaults here.
        qv::set_endpoints(qv::Endpoints{});
        WizardTest::TearDown();
    }
    std::string url(const char* name) { return service_.video_url(name); }

    // Steps 1 and 2 with the cloud source; the dialog is then on the material step.
    std::unique_ptr<PublishTaskDialog> open_on_cloud() {
        // The source is picked on the first step, before moving on. Each press_next also waits for
        // background work, so the dialog has settled when it is returned.
        auto dialog = open();
        dialog->task_name->setText(QStringLiteral("云端推广"));
        dialog->cloud_source_radio->setChecked(true);
        press_next(*dialog);
        press_next(*dialog);
        return dialog;
    }
    // The blanks around the id are deliberate: the first test expects the trimmed "u-1" both in
    // the store and in the request. Returns once the listing has finished, or when wait_idle gives
    // up after 20 seconds.
    void sync(PublishTaskDialog& dialog) {
        cloud(dialog)->user_id->setText(QStringLiteral(" u-1 "));
        cloud(dialog)->sync_button->click();
        wait_idle(dialog);
    }
    static qv::WizardCloudPage* cloud(PublishTaskDialog& dialog) { return dialog.material->cloud; }
    // Column 0 holds the tick box and column 4 the spin box with the number of videos. The cast
    // gives null when the cell holds another kind of widget, so both helpers rely on this column
    // order.
    static QCheckBox* tick(PublishTaskDialog& dialog, int row) {
        return qobject_cast<QCheckBox*>(cloud(dialog)->table->cellWidget(row, 0));
    }
    static QSpinBox* count(PublishTaskDialog& dialog, int row) {
        return qobject_cast<QSpinBox*>(cloud(dialog)->table->cellWidget(row, 4));
    }
    // Counts the requests that begin with queryVideoDetails; rfind with position 0 can match only
    // at the start. Two readings taken around an action show whether it fetched a snapshot.
    std::size_t detail_requests() {
        std::size_t n = 0;
        for (const auto& r : service_.api_requests()) n += r.rfind("queryVideoDetails", 0) == 0 ? 1 : 0;
        return n;
    }

    // Lives from before SetUp until after TearDown, so it can answer for the whole test body.
    qv::testing::CloudEditingService service_;
};

// Walks one selection from listing to written workbook. Later stages build on the ticks and counts
// left by earlier ones, so the order of the blocks matters.
TEST_F(CloudWizardTest, ListingTicksAndSnapshotGiveTheMaterialAndTheTask) {
    auto dialog = open_on_cloud();
    ASSERT_EQ(dialog->step, 2);
    // isHidden tells whether the widget itself was hidden, whatever the state of its parents.
    EXPECT_EQ(dialog->material->allocation->isHidden(), true);
    cloud(*dialog)->sync_button->click();  // no user id yet: nothing is listed
    EXPECT_EQ(shown_.back().title, QStringLiteral("缺少云端用户 ID"));
    EXPECT_TRUE(service_.api_requests().empty());

    sync(*dialog);
    EXPECT_EQ(console_.store().cloud_user_id(), "u-1");
    EXPECT_NE(service_.api_requests().at(0).find("userId=u-1"), std::string::npos);
    auto* table = cloud(*dialog)->table;
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(cloud(*dialog)->status->text(), QStringLiteral("已同步 3 个云端剪辑任务。"));
    // Row 1 is t2: with no finished video, both its tick box and its count are locked.
    EXPECT_FALSE(tick(*dialog, 1)->isEnabled());
    EXPECT_FALSE(count(*dialog, 1)->isEnabled());
    EXPECT_EQ(table->item(1, 5)->text(), QStringLiteral("尚无已完成视频"));
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("可选择"));
    // The count starts at the number of finished videos (3), not at the planned 5.
    EXPECT_EQ(count(*dialog, 0)->value(), 3);

    tick(*dialog, 0)->setChecked(true);
    tick(*dialog, 2)->setChecked(true);
    count(*dialog, 2)->setValue(0);  // ticked with 0 videos: not selected
    EXPECT_EQ(cloud(*dialog)->selection_label->text(), QStringLiteral("已选 1 个任务，共 3 条视频"));
    count(*dialog, 2)->setValue(1);
    EXPECT_EQ(cloud(*dialog)->selection_label->text(), QStringLiteral("已选 2 个任务，共 4 条视频"));
    // The filter text is trimmed as well: only the spring task in row 0 contains it, so row 2 is
    // hidden.
    cloud(*dialog)->filter->setText(QStringLiteral(" 春季 "));
    EXPECT_TRUE(table->isRowHidden(2));
    EXPECT_FALSE(table->isRowHidden(0));
    EXPECT_EQ(cloud(*dialog)->selected_cloud_tasks().size(), 2u);  // hidden rows stay selected

    dialog->next_button->click();  // takes the snapshot, which moves on by itself
    // Next is locked while the snapshot runs, so a second click cannot start another one.
    EXPECT_FALSE(dialog->next_button->isEnabled());
    wait_idle(*dialog);
    ASSERT_EQ(dialog->step, 3);
    const auto& items = cloud(*dialog)->cloud_items;
    // Three videos of t1 come first, then one of t3, which is why items[3] below is the first
    // video of t3.
    ASSERT_EQ(items.size(), 4u);
    ASSERT_EQ(dialog->material->files.size(), 4u);
    // The wizard's file list holds the future cache paths in the same order as the items, so an
    // index means the same video in both.
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(dialog->material->files[i], items[i].cache_path) << i;
    EXPECT_EQ(items[3].remote_url, url("b1.mp4"));
    EXPECT_EQ(fs::path(items[0].cache_path).parent_path(), console_.path() / "云端素材缓存" / "t1");
    EXPECT_FALSE(fs::exists(items[0].cache_path));  // nothing is downloaded before the row is published

    // Unchanged selection: next on step 3 moves on without a second snapshot.
    const auto snapshots = detail_requests();
    // The number of detail requests is the evidence: if it stays the same, the wizard reused the
    // snapshot it had.
    dialog->back_button->click();
    press_next(*dialog);
    EXPECT_EQ(dialog->step, 3);
    EXPECT_EQ(detail_requests(), snapshots);

    // A changed count drops the snapshot; a list that shrank meanwhile is refused and the wizard stays.
    dialog->back_button->click();
    // Raising the count from 1 to 2 must clear the files and the signature at once, before next is
    // pressed; otherwise the old four videos could still go into a task.
    count(*dialog, 2)->setValue(2);
    EXPECT_TRUE(dialog->material->files.empty());
    EXPECT_TRUE(cloud(*dialog)->cloud_snapshot_signature.isEmpty());
    // The selection now asks for 3 + 2 = 5 videos, but the service can give only 3 + 1 = 4.
    service_.set_videos("t3", {url("b1.mp4")});
    press_next(*dialog);
    EXPECT_EQ(dialog->step, 2);
    EXPECT_EQ(shown_.back().title, QStringLiteral("云端视频数量已变化"));
    EXPECT_EQ(shown_.back().text, QStringLiteral("期望 5 条，当前读取到 4 条，请重新同步。"));
    EXPECT_TRUE(cloud(*dialog)->cloud_items.empty());

    // With the list whole again, the same ticks and counts succeed without a new sync, so the
    // refusal kept the operator's selection.
    service_.set_videos("t3", {url("b1.mp4"), url("b2.mp4")});
    press_next(*dialog);
    ASSERT_EQ(dialog->step, 3);
    // On the last step next writes the workbook within the click itself, so the result box can be
    // checked without waiting.
    dialog->next_button->click();
    ASSERT_EQ(shown_.back().title, QStringLiteral("生成完成")) << shown_.back().text.toStdString();
    ASSERT_EQ(workbooks().size(), 1u);
    const auto rows = qv::TaskService::read_task(workbooks()[0]);
    ASSERT_EQ(rows.size(), 5u);
    const json settings = console_.store().task_batch("云端推广.xlsx")["settings"];
    EXPECT_EQ(settings["source_type"], "cloud");
    EXPECT_EQ(settings["source_label"], "云端剪辑素材");
    EXPECT_EQ(settings["source_folder"], "");
    EXPECT_EQ(settings["cloud_task_ids"], json::array({"t1", "t3"}));
    ASSERT_EQ(settings["cloud_items"].size(), 5u);
    // row_index ties each cloud item to its workbook row, and the cache path must agree on both
    // sides so that the right video is fetched for a row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(settings["cloud_items"][i]["row_index"], static_cast<long long>(i));
        EXPECT_EQ(rows[i]["视频/图片路径(必填)"], settings["cloud_items"][i]["cache_path"]) << i;
    }
    // The fourth account's login has lapsed, so three share the videos. They are dealt in
    // consecutive blocks: row 4 goes to the third account, whereas taking turns would give it to
    // the second.
    EXPECT_EQ(rows[0]["快手昵称"], "甲号");
    EXPECT_EQ(rows[4]["快手昵称"], "丙号");  // 5 videos over 3 accounts: 2, 2, 1
}

// Results are allowed to arrive late, but they may touch only the list of their own source and
// must not move the wizard. The two halves try this in both directions.
TEST_F(CloudWizardTest, AResultArrivingAfterTheSourceWasSwitchedIsNotApplied) {
    // A snapshot still running when the operator goes back and picks the local source.
    auto dialog = open_on_cloud();
    sync(*dialog);
    tick(*dialog, 0)->setChecked(true);
    // A plain click instead of press_next: the latter would wait for the snapshot to end, and
    // there would be nothing left to interrupt.
    dialog->next_button->click();
    ASSERT_TRUE(dialog->material->busy());
    dialog->back_button->click();
    dialog->back_button->click();
    dialog->local_source_radio->setChecked(true);
    wait_idle(*dialog);
    // A finished snapshot normally moves on to step 3; here the wizard must stay where the
    // operator went.
    EXPECT_EQ(dialog->step, 0);
    EXPECT_TRUE(cloud(*dialog)->cloud_items.empty());
    EXPECT_TRUE(dialog->material->files.empty());

    // A folder scan still running when the operator goes back and picks the cloud source.
    dialog->step = 2;
    dialog->update_step();
    dialog->material->folder_path->setText(QString::fromStdString(material_tree().string()));
    dialog->next_button->click();
    ASSERT_TRUE(dialog->material->busy());
    dialog->back_button->click();
    dialog->back_button->click();
    dialog->cloud_source_radio->setChecked(true);
    wait_idle(*dialog);
    // The scan result is kept, but only in local_files. The list in use belongs to the cloud
    // source, which has no snapshot yet. Ten is the 13 files of the tree less the three that are
    // not videos.
    EXPECT_TRUE(dialog->material->files.empty());
    EXPECT_EQ(dialog->material->local_files.size(), 10u);

    press_next(*dialog);
    press_next(*dialog);
    press_next(*dialog);  // the ticks are still there: a snapshot of task t1
    ASSERT_EQ(dialog->step, 3);
    EXPECT_EQ(dialog->material->files, cloud(*dialog)->cloud_files);
    EXPECT_EQ(dialog->material->files.size(), 3u);
    // Switching the source swaps the list at once, with neither a new scan nor a new snapshot: 10
    // local files or 3 cloud ones.
    dialog->local_source_radio->setChecked(true);  // each source brings back its own list
    EXPECT_EQ(dialog->material->files.size(), 10u);
    dialog->cloud_source_radio->setChecked(true);
    EXPECT_EQ(dialog->material->files, cloud(*dialog)->cloud_files);
}

// All imports go through the same tab, so every round also shows that an import replaces the rows
// of the one before it.
TEST_F(WizardTest, PoolImportsEachFileKindAndExportsWhatTheTableHolds) {
    qv::testing::TempDir dir;
    // Python writes the inputs, so the importer is tested on files it did not make itself. The CSV
    // files differ in encoding: UTF-8 without and with a signature, and GB18030 converted by
    // iconv.
    const auto made = qv::test::run_python(dir, R"(
import sys, os, subprocess, openpyxl
d = sys.argv[1]
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["文案", "话题", "指定账号", "指定视频"])
ws.append(["表格文案", "#表格", "甲号", "a.mov"])
wb.save(os.path.join(d, "pool.xlsx"))
open(os.path.join(d, "utf8.csv"), "w", encoding="utf-8").write("文案,话题\n无签名,#甲\n")
open(os.path.join(d, "bom.csv"), "w", encoding="utf-8-sig").write("文案,话题\n带签名,#乙\n")
open(os.path.join(d, "plain.csv"), "w", encoding="utf-8").write("文案,话题\n国标文案,#丙\n")
subprocess.run(["iconv", "-f", "UTF-8", "-t", "GB18030", "-o", os.path.join(d, "gb.csv"), os.path.join(d, "plain.csv")], check=True)
open(os.path.join(d, "pool.txt"), "w", encoding="utf-8").write("文本文案\t#丁\n第二条|#戊\n")
open(os.path.join(d, "pool.doc"), "wb").write(b"x")
)",
                                           {dir.path().string()});
    ASSERT_EQ(made.code, 0) << made.out;
    auto dialog = open();
    auto* tab = dialog->settings->copywriting;
    // Row counts leave out the heading line. The text file has no heading and separates caption
    // from topic once by a tab and once by a bar, which gives two rows.
    const struct {
        const char* file;
        int rows;
        const char* caption;
        const char* topic;
    } cases[] = {{"pool.xlsx", 1, "表格文案", "#表格"}, {"utf8.csv", 1, "无签名", "#甲"}, {"bom.csv", 1, "带签名", "#乙"},
                 {"gb.csv", 1, "国标文案", "#丙"},       {"pool.txt", 2, "文本文案", "#丁"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The prompter hands out queued paths in order, so the path has to be queued before the
        // call that opens the dialog.
        files_->push_back(QString::fromStdString((dir.path() / c.file).string()));
        tab->import_copywriting();
        ASSERT_EQ(tab->pool->rowCount(), c.rows);
        EXPECT_EQ(tab->pool->item(0, 0)->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(tab->pool->item(0, 1)->text(), QString::fromUtf8(c.topic));
        EXPECT_EQ(tab->pool->item(0, 4)->text(), QString::fromUtf8(c.file));
        EXPECT_EQ(tab->import_status->text(), QStringLiteral("已导入 %1 条：%2；可在下表继续修改。").arg(c.rows).arg(c.file));
    }
    files_->push_back(QString::fromStdString((dir.path() / "pool.doc").string()));
    tab->import_copywriting();
    EXPECT_EQ(shown_.back().title, QStringLiteral("导入失败"));
    EXPECT_EQ(tab->pool->rowCount(), 2);  // the table stays as it was

    // Blanks alone count as empty. With the topic gone too, the second row has nothing to export,
    // though it stays in the table.
    tab->pool->item(1, 0)->setText(QStringLiteral("  "));  // caption and topic emptied: left out of the pool
    tab->pool->item(1, 1)->setText(QString());
    const fs::path out = dir.path() / "导出.xlsx";
    files_->push_back(QString::fromStdString(out.string()));
    tab->export_copywriting_pool();
    EXPECT_EQ(shown_.back().title, QStringLiteral("导出完成"));
    // Reads the workbook back with openpyxl instead of the program's own importer, so an error
    // shared by export and import cannot hide.
    const auto read = qv::test::run_python(dir, R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print([[c.value for c in row] for row in ws.iter_rows()])
)",
                                           {out.string()});
    ASSERT_EQ(read.code, 0) << read.out;
    // The closing "]]" matters: it proves that no further row follows the one expected. Cells
    // without an account or video come back as None.
    EXPECT_NE(read.out.find("[['文案', '话题', '指定账号', '指定视频', '来源'], ['文本文案', '#丁', None, None, 'pool.txt']]"),
              std::string::npos)
        << read.out;
}

// Sets both the endpoint and the stored model settings to the chat imitation. Only one provider is
// configured, which the test uses to see the others locked.
class AiWizardTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        qv::Endpoints e = qv::endpoints();
        e.ai_deepseek = chat_.base_url();
        qv::set_endpoints(e);
        console_.store().set_ai_copywriting_config("deepseek", chat_.base_url(), "deepseek-chat", "sk-wizard");
    }
    void TearDown() override {
        qv::set_endpoints(qv::Endpoints{});
        WizardTest::TearDown();
    }
    AiChatImitation chat_;
};

// The second generation needs the pool left by the first: only a filled table can show that a
// failure does not empty it.
TEST_F(AiWizardTest, GenerationFillsThePoolOnceAndAFailureKeepsIt) {
    auto dialog = open();
    reach_settings(*dialog, QStringLiteral("AI任务"));
    auto* tab = dialog->settings->copywriting;
    auto* ai = tab->ai;
    EXPECT_EQ(ai->ai_count->text(), QStringLiteral("10 条（与视频数量一致）"));
    ASSERT_EQ(ai->provider_boxes.size(), 3u);
    EXPECT_TRUE(ai->provider_boxes[0]->isEnabled());
    EXPECT_TRUE(ai->provider_boxes[0]->isChecked());
    EXPECT_FALSE(ai->provider_boxes[1]->isEnabled());
    EXPECT_FALSE(ai->provider_boxes[1]->isChecked());
    EXPECT_EQ(ai->provider_boxes[1]->text(), QStringLiteral("通义千问（未配置）"));
    EXPECT_TRUE(ai->provider_boxes[1]->toolTip().endsWith(QStringLiteral("状态：未配置 API Key")));

    tab->ai_button->setChecked(true);
    ai->ai_theme->setText(QStringLiteral("夏日饮品"));
    ai->ai_by_filename->setChecked(true);
    // Holds the replies back for 300 ms, so the checks right after the click see the running
    // state.
    chat_.set_delay(std::chrono::milliseconds(300));
    ai->ai_generate_button->click();
    EXPECT_FALSE(ai->ai_generate_button->isEnabled());
    EXPECT_EQ(ai->ai_generate_button->text(), QStringLiteral("AI 正在生成，请稍候…"));
    EXPECT_EQ(ai->ai_status->text(), QStringLiteral("正在按 10 个视频文件名逐条生成；已选择 1 个模型平均分批：DeepSeek。"));
    EXPECT_FALSE(dialog->next_button->isEnabled());  // no task is written from a pool still being made
    // Calls the method directly, since the locked button would swallow a click. The method has its
    // own guard against a second run and answers with a box.
    ai->generate_ai_copywriting_preview();
    EXPECT_EQ(shown_.back().title, QStringLiteral("正在生成"));
    wait_idle(*dialog);

    ASSERT_EQ(tab->pool->rowCount(), 10);
    EXPECT_EQ(ai->ai_status->text(), QStringLiteral("已生成 10 条真实 AI 文案，可在下方继续修改。"));
    EXPECT_EQ(ai->ai_progress->format(), QStringLiteral("生成完成：10/10 条  100%"));
    EXPECT_TRUE(ai->ai_generate_button->isEnabled());
    EXPECT_TRUE(dialog->next_button->isEnabled());
    // Names may be spread over several requests, so they are gathered in a set; ten different
    // names mean that no video was left out. They carry no folder: y.webm lies two levels down in
    // the tree.
    QSet<QString> asked;
    for (const auto& r : chat_.requests()) {
        EXPECT_EQ(r.authorization, "Bearer sk-wizard");
        for (const auto& name : r.video_names) asked.insert(QString::fromStdString(name));
    }
    EXPECT_EQ(asked.size(), 10);
    EXPECT_TRUE(asked.contains(QStringLiteral("y.webm")));
    EXPECT_EQ(tab->pool->item(0, 3)->text(), QStringLiteral("a.mov"));  // each item is reserved for its video
    const json record = dialog->collect_settings()["ai_copywriting"];
    EXPECT_EQ(record["theme"], "夏日饮品");
    EXPECT_EQ(record["count"], 10);
    EXPECT_EQ(record["model_providers"], json::array({"deepseek"}));

    // Remembered so that the failed run can be shown to leave the text itself alone, not just the
    // number of rows.
    const QString first = tab->pool->item(0, 0)->text();
    chat_.set_delay(std::chrono::milliseconds(0));
    // From here on every request is refused with status 401, as for a wrong key.
    chat_.set_script([](const qv::testing::AiChatRequest&) {
        return qv::testing::AiChatReply{401, R"({"error":{"message":"invalid api key"}})"};
    });
    ai->ai_generate_button->click();
    wait_idle(*dialog);
    EXPECT_EQ(shown_.back().title, QStringLiteral("AI 文案生成失败"));
    EXPECT_EQ(ai->ai_status->text(), QStringLiteral("生成失败，请检查系统设置中的接口配置。"));
    EXPECT_EQ(ai->ai_progress->format(), QStringLiteral("生成失败"));
    ASSERT_EQ(tab->pool->rowCount(), 10);
    EXPECT_EQ(tab->pool->item(0, 0)->text(), first);
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is built, which picks its platform then; offscreen lets the
    // tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a living QApplication, so the program has its own main and keeps the object
    // until all tests have run.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
