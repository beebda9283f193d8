#pragma once
// Local imitation of the creator centre, served on 127.0.0.1 and meant to be driven in real headless Chromium.
//
// Pages: "/login" (login page), "/profile" (identity header and popover), "/article/publish/video" (publish page,
// video and photo mode), "/article/manage/video" (work list). "/__login/scan" stands for a completed QR login: it
// sets the session cookie and redirects to "/profile". Without a valid session cookie every page shows the login
// page (inline, or by redirect to "/login" when the login variant is "redirect").
//
// Control interface (JSON over HTTP, for tests and for worker processes that cannot reach this object):
//   GET  /__control/behaviour      the behaviour in force (CreatorBehaviour as JSON)
//   POST /__control/behaviour      merge the posted members into the behaviour (unknown members are refused: 400)
//   POST /__control/logout         invalidate every session cookie (the next page load shows the login page)
//   GET  /__control/session        {"name","value"} of a valid session cookie
//   GET  /__control/posts          every submission with all its fields, in order (lost ones carry "lost": true)
//   GET  /__control/requests       every page/API request seen, in order: {"ms","method","path"}
//   POST /__control/works          replace the works already on the account: [{"title","status","published_at"
//                                  (epoch seconds),"pinned","notice","has_link","deletable"}]
//   GET  /__control/works          the works on the account now, with their ids
//   GET  /__control/deletions      the ids of every "确定" of a delete confirmation, in order
//   POST /__control/reset          default behaviour, no works, no posts, no requests
// Behaviour members: see CreatorBehaviour below; times are milliseconds, -1 means "never".
//
// Driving it from a worker process: start imitation_creator_centre (it prints its origin), write that origin as
// "creator_centre" into the worker's endpoints, and either log the profile in once (open "/__login/scan" in its
// browser) or set "cookie_required" to false. Submissions carry: mode ("video"/"photo"), video, images (names in
// chooser order), description (the caption field's text), cover, pk_cover, mount_kind, mount_value, hot_topic,
// declaration, location_city, location, schedule_mode ("立即发布"/"定时发布"), schedule_time, music,
// collection (only when one was chosen), submitted_at_ms, lost. File names are base names: a browser never tells a page the full path.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::imitation {

struct CreatorBehaviour {
    bool logged_in = true;                  // false: every session is refused
    bool cookie_required = true;            // false: a browser without the session cookie counts as logged in
                                            // (for runs on profiles that never went through "/__login/scan")
    std::string login_variant = "扫码登录";  // text of the login page; "redirect": redirect to /login instead
    int upload_ms = 1500;                   // how long "_phone-label" stays after a file is chosen; -1: forever
    bool onboarding = false;                // guide overlay with a "Skip" button hiding the caption field
    bool topic_suggestions = true;          // typing "#word" offers "_topic-item_" suggestions
    bool declaration_none_option = true;    // offer the option labelled "无需添加作者声明"
    int location_delay_ms = 0;              // "获取定位中" shown this long before the place name
    bool lose_submission = false;           // the submit looks fine but no work ever appears
    int work_delay_ms = 0;                  // a submitted work appears on the list this long after the submit
    int list_loading_ms = 0;                // the work list shows only "加载中" this long after each page load
    std::string heading_text = "视频管理";  // heading of the work-management page
    std::string date_format = "minute";     // "minute" 2024-05-02 12:30, "second" 2024.05.02 12:30:00, "day" 2024年5月2日
    bool count_spaced = true;               // "共 3 个作品" or "共3个作品"
    std::string empty_text = "暂无作品";    // shown by an account without works
    int virtual_window = 0;                 // > 0: the work list renders only this many cards around its scroll
                                            // position, in a scrolling container (0: every card)
    int music_count = 5;                    // entries in the music drawer
    bool done_button_second = false;        // photo cover dialog: "完成" is the second of its two buttons
    bool leave_confirm = false;             // a beforeunload dialog once the form was touched
    std::string nickname = "测试小店";
    std::string kwai_id = "qv_test_01";
    std::string followers = "1.2万";
    std::string profile_state = "ok";       // "ok", "network_error" ("网络请求错误"), "loading" ("加载中")
    // Work management: what "删除作品" does. "ok": a confirmation with "确定"/"取消", and "确定" removes the work;
    // "noop": the same confirmation, but the work stays; "no_dialog": nothing opens.
    std::string delete_mode = "ok";
    int notice_delay_ms = 300;              // "查看详情" opens the review notice this long after the click
    std::string notice_variant = "dialog";  // "dialog": a modal of the page; "frame": the notice inside a
                                            // same-origin frame whose only close control is a top-right icon
    // The account's collections: "请选择合集" opens a list with a "搜索合集" field; the chosen name is submitted
    // as "collection" (absent when none was chosen).
    std::vector<std::string> collections;
};
void to_json(nlohmann::ordered_json& j, const CreatorBehaviour& b);
// Merges the members present; throws std::invalid_argument on an unknown member or a wrong type.
void merge_behaviour(CreatorBehaviour& b, const nlohmann::ordered_json& j);

struct CreatorWork {
    std::string title;
    std::string status = "审核中";
    std::int64_t published_at = 0;  // epoch seconds; rendered in the browser's local time
    bool pinned = false;
    // The review notice behind the card's "查看详情" entry (shown inside the status area only when there is
    // one), its lines separated by "\n".
    std::string notice;
    bool has_link = true;    // false: the card carries no link to the work
    bool deletable = true;   // false: the card offers no "删除作品"
};

struct RequestEntry {
    std::int64_t ms = 0;  // since the imitation started
    std::string method;
    std::string path;
};

class CreatorCentre {
public:
    CreatorCentre();
    ~CreatorCentre();
    CreatorCentre(const CreatorCentre&) = delete;
    CreatorCentre& operator=(const CreatorCentre&) = delete;

    // Listens on 127.0.0.1; port 0 asks the system for a free one.
    void start(int port = 0);
    void stop();
    int port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    CreatorBehaviour behaviour() const;
    void set_behaviour(const CreatorBehaviour& value);
    void set_works(std::vector<CreatorWork> works);
    void log_out();                       // invalidates every session
    std::string session_cookie_name() const;
    std::string session_cookie_value() const;

    std::vector<nlohmann::ordered_json> posts() const;
    // Titles of the works on the account now, in list order.
    std::vector<std::string> work_titles() const;
    // Ids of the works whose deletion was confirmed (also when the delete did nothing), in order.
    std::vector<int> deletions() const;
    std::vector<RequestEntry> requests() const;
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::imitation
