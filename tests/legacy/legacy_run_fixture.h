#pragma once
// A legacy window's working folder with the creator-centre imitation as the creator centre and main site, one
// account "甲" on a free DevTools port, and a writer of its task workbook; browsers run headless.
#include <QCheckBox>

#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "core/xlsx/workbook.h"
#include "legacy/main_window.h"
#include "tests/imitations/creator_centre/creator_centre.h"
#include "tests/legacy/legacy_window_fixture.h"
#include "tests/support/free_tcp_port.h"

namespace qv::testing {

class LegacyRunFixture : public LegacyWindowFixture {
protected:
    void SetUp() override {
        LegacyWindowFixture::SetUp();
        centre.start(0);
        qv::imitation::CreatorBehaviour b;
        b.upload_ms = 300;
        b.cookie_required = false;
        centre.set_behaviour(b);
        qv::Endpoints e;
        e.creator_centre = centre.origin();
        e.main_site = centre.origin();
        qv::set_endpoints(e);
        port = free_tcp_port();
        write(dir / "ini" / "config.json",
              R"({"账户管理": {"组": [{"昵称": "甲", "账号目录": "快手账号目录\\甲", "端口": )" + std::to_string(port) +
                  R"(, "快手号": "", "平台": "快手", "账号组": "组"}]}})");
        std::filesystem::create_directories(dir / "素材");
        std::filesystem::create_directories(dir / "任务表格目录");
        options.headless_browsers = true;
        options.work_list_wait = std::chrono::seconds(15);
        options.item_pause = std::chrono::milliseconds(200);
        options.recovery_rounds = 1;
    }
    void TearDown() override {
        qv::close_profile_chrome(dir / "快手账号目录" / "甲");
        centre.stop();
        LegacyWindowFixture::TearDown();
    }
    // 甲's workbook: one row per media path (files under "素材" are created with `make_files`), captions
    // `caption` and the row number.
    void workbook(const std::vector<std::string>& media, bool make_files = true, const std::string& caption = "描述 ") {
        auto book = qv::xlsx::Workbook::create();
        auto& sheet = book.active_sheet();
        for (size_t c = 0; c < qv::TASK_HEADERS.size(); ++c) sheet.set_value(1, c + 1, std::string(qv::TASK_HEADERS[c]));
        for (size_t r = 0; r < media.size(); ++r) {
            std::string path = media[r];
            if (make_files) {
                path = (dir / "素材" / media[r]).string();
                write(path, "video " + media[r]);
            }
            sheet.set_value(r + 2, 1, std::string("甲"));
            sheet.set_value(r + 2, 2, path);
            sheet.set_value(r + 2, 3, caption + std::to_string(r + 1));
            for (int c = 4; c <= 12; ++c) sheet.set_value(r + 2, c, std::string());
            sheet.set_value(r + 2, 13, std::string("立即发布"));
        }
        book.save(dir / "任务表格目录" / "甲.xlsx");
    }
    QStringList statuses(qv::legacy::Main& w) {
        QStringList out;
        for (int r = 0; r < w.tableWidget->rowCount(); ++r) out << (w.tableWidget->item(r, 2) ? w.tableWidget->item(r, 2)->text() : "");
        return out;
    }

    qv::imitation::CreatorCentre centre;
    qv::legacy::MainOptions options;
    int port = 0;
};

}  // namespace qv::testing
