/*
 * Publishes one video or photo post by driving the creator page in a browser. run_publish_post
 * puts the page steps on a worker thread while the calling thread watches the time limit and the
 * stop signal; both sides share a cancellation token that the page holds as well. The video and
 * the photo path fill in their own parts and then join in a shared tail that submits and waits for
 * the work list. Most steps repeat until they succeed, so the token and the host's flag are what
 * end a step that cannot. The entry points at the end choose kind and limit and translate the
 * outcome.
 */
#include "publishing/publish_page_automation.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "core/devtools/cancellation.h"
#include "core/devtools/devtools_error.h"
#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "publishing/row_text.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {
constexpr const char* MEDIA = "视频/图片路径(必填)";
constexpr const char* SUCCESS_HEADING_XPATH = "//*[@id=\"main-container\"]/div/div/div[1]/div/h2";

// Totals across all posts of the process, added to by the worker threads and read by
// automation_timings. Nothing here resets them, so the cost of one post is the difference between
// two readings.
std::atomic<long long> g_pause_us{0};
std::atomic<long long> g_lookup_us{0};

long long micros_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

// Neither this type nor CallCancelled derives from std::exception. The many handlers around page
// steps catch std::exception, so these two pass through them and end the post in run_publish_post.
struct HostStop {};       // the host's flag said stop: the call answers no value
struct CallCancelled {};  // the caller gave up (time-out or the run's stop)

// What retry does between two attempts: nothing, click a "Skip" button away, or do that and hand
// over the media file again.
enum class Recovery { None, SkipOnly, SkipAndReupload };

// One call's state: the page, the host, the cancellation token and whether "发布" was clicked.
class Post {
public:
    // Page, row, flag and callback are held by reference and must outlive this object.
    // run_publish_post ensures that by joining the worker before it returns.
    Post(AutomationHost& host, const Page& page, const json& row, CancellationToken token, std::atomic<bool>& submitted,
         const BeforeSubmitFn& before_submit)
        : host_(host), page_(page), row_(row), token_(std::move(token)), submitted_(submitted),
          before_submit_(before_submit) {}

    // The step a failure is reported in.
    void enter(PostStage stage) { stage_ = stage; }
    PostStage stage() const { return stage_; }

    void emit(const std::string& line) { host_.emit_txt(line); }
    static void diag(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }

    // Also called inside the handlers below: after a cancellation a page command may fail with an
    // ordinary exception, and without this check the step would take it for a page problem and
    // carry on.
    void check_cancel() const {
        if (token_.cancelled()) throw CallCancelled{};
    }

    // Where the host's pause and stop take effect. A pause is held here, with the flag read again
    // about once a second, and it can end in a stop as well as in a resume, hence the second stop
    // test. The deadline in run_publish_post keeps running during a pause.
    void checkpoint() {
        check_cancel();
        int flag = host_.break_flag();
        if (flag == BREAK_FLAG_STOP) {
            emit("任务停止");
            throw HostStop{};
        }
        if (flag == BREAK_FLAG_PAUSE) {
            emit("任务暂停中");
            while ((flag = host_.break_flag()) == BREAK_FLAG_PAUSE) pause(1.0);
            if (flag == BREAK_FLAG_STOP) {
                emit("任务停止");
                throw HostStop{};
            }
            emit("任务继续");
        }
    }

    // A fixed pause that a cancellation cuts short.
    void pause(double seconds) const {
        auto begun = std::chrono::steady_clock::now();
        // The destructor does the counting, so a pause that a cancellation cuts short is still
        // added for the time it took.
        struct Count {
            std::chrono::steady_clock::time_point t;
            ~Count() { g_pause_us += micros_since(t); }
        } count{begun};
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        // Sleeps in slices of at most 50 ms to notice a cancellation soon: 0.12 s becomes roughly
        // 50, 50 and 20 ms. A zero or negative duration returns after one cancellation check.
        for (;;) {
            check_cancel();
            auto left = end - std::chrono::steady_clock::now();
            if (left <= 0s) return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
        }
    }

    Element ele(const std::string& locator, std::optional<std::chrono::milliseconds> wait = {}) const {
        check_cancel();
        auto begun = std::chrono::steady_clock::now();
        // Failed lookups are counted too, including the time spent waiting for an element that did
        // not appear.
        struct Count {
            std::chrono::steady_clock::time_point t;
            ~Count() { g_lookup_us += micros_since(t); }
        } count{begun};
        return page_.ele(locator, wait);
    }

    // A cell the step needs: the header must exist in the row; a missing one ends the call with false.
    std::string cell(const char* header) const {
        if (!row_.is_object() || !row_.contains(header)) throw std::runtime_error(std::string("任务行缺少字段：") + header);
        return cell_text(row_[header]);
    }

    // Attempts `step` until it succeeds; the time limit bounds the whole call.
    template <typename F>
    void retry(F&& step, bool with_checkpoint, Recovery recovery = Recovery::None, double fail_pause = 0) {
        // There is no limit on attempts. Besides success, the loop is left by HostStop or
        // CallCancelled; without with_checkpoint the host's flag is not read between attempts and
        // just the cancellation counts.
        for (;;) {
            if (with_checkpoint) checkpoint();
            else check_cancel();
            try {
                step();
                return;
            } catch (const std::exception& e) {
                check_cancel();
                diag(e.what());
            }
            if (recovery != Recovery::None) recover(recovery == Recovery::SkipAndReupload);
            // A step that fails at once (an element that is there but cannot be clicked yet) would otherwise
            // hammer the browser.
            pause(fail_pause > 0 ? fail_pause : 0.1);
        }
    }

    // Both parts are best effort: a missing "Skip" button or upload icon is ignored and the failed
    // step is simply tried again.
    void recover(bool reupload) {
        try {
            ele("@aria-label=Skip", 1000ms).click();
        } catch (const std::exception& e) {
            check_cancel();
        }
        if (!reupload) return;
        try {
            ele("@class^_upload-icon_").click_to_upload(cell_text(row_.value(MEDIA, json(""))));
        } catch (const std::exception&) {
            check_cancel();
        }
    }

    void click_submit(const Element& button) {
        // Asks before_submit_ while submitted_ is still false, so clicks repeated by a retry or by
        // the wait for the work list do not ask again once it has agreed. A refusal throws
        // CallCancelled, which retry does not catch, and leaves submitted_ false. The flag is set
        // before the click because a click that throws may still have reached the page.
        check_cancel();
        // The journal entry goes to disk before the first click; a refusal means no click at all.
        if (!submitted_ && before_submit_ && !before_submit_()) throw CallCancelled{};
        submitted_ = true;  // from here on the post may exist, whatever the click answers
        button.click();
    }

    AutomationHost& host() { return host_; }
    const Page& page() const { return page_; }

private:
    AutomationHost& host_;
    const Page& page_;
    const json& row_;
    CancellationToken token_;
    std::atomic<bool>& submitted_;
    const BeforeSubmitFn& before_submit_;
    PostStage stage_ = PostStage::None;
};

// Types the caption alone; the topics follow through topics(). An empty caption leaves the field
// as it is.
void caption_and_topics(Post& p) {
    p.enter(PostStage::Caption);
    std::string caption = p.cell("视频/图片描述(非必填)");
    if (!caption.empty())
        p.retry([&] {
            // Clearing first lets a repeated attempt start from an empty field instead of adding
            // to half-typed text.
            p.ele("@class^_description_").clear();
            p.ele("@class^_description_").input(caption);
        }, true, Recovery::SkipAndReupload);
}

void topics(Post& p, const json& row) {
    // Called for its check, with the result unused: it throws when the header is missing, and the
    // const lookup on the next line requires the key to exist.
    p.cell("视频/图片话题(非必填)");
    const auto& value = row["视频/图片话题(非必填)"];
    if (!value.is_null() && !value.is_string()) throw std::runtime_error("话题单元格不是文本");
    for (const auto& topic : topics_to_type(value.is_string() ? value.get<std::string>() : ""))
        p.retry([&] {
            // The caption sits in this same field, so it is not cleared. The pause gives the
            // suggestion list time to appear, and clicking a suggestion completes the topic.
            p.ele("@class^_description_").input("#" + topic);
            p.pause(1);
            p.ele("@class^_topic-item_").click();
        }, true, Recovery::SkipAndReupload);
}

// Steps T1 to T8, shared by the video and the photo post.
bool shared_tail(Post& p) {
    p.enter(PostStage::Mount);
    std::string mount = p.cell("作者服务(非必填)");
    if (!mount.empty()) {
        // Opening the list and choosing from it form one attempt, so a failed choice opens the
        // list again. The cell's text is used as the label and has to equal the one on the page.
        p.retry([&] {
            p.ele("text=选择服务类型").click();
            p.pause(1);
            p.ele("@aria-label=" + mount).click();
        }, true);
        // This is the one mount type whose value cell is typed here. The lookups outside retry get
        // a single chance: a failure ends the post as not submitted, with the mount as its failed
        // stage.
        if (mount == "关联小程序") {
            p.ele("text=粘贴小程序链接获得更多收入").input(p.cell("小程序/商品/任务(非必填)"));
            p.pause(2);
            Element container = p.ele("@class=ant-spin-container");
            p.retry([&] { container.ele("@class=rc-virtual-list-holder").click(); }, false);
        }
    }
    p.enter(PostStage::HotTopic);
    std::string hot = p.cell("关联热点(非必填)");
    if (!hot.empty()) {
        // Each action finds the field anew by its text. These lines are not retried, so a missing
        // field ends the post.
        p.ele("text=输入你想关联的热点").click();
        p.ele("text=输入你想关联的热点").clear();
        p.ele("text=输入你想关联的热点").input(hot);
        p.pause(1);
        // Takes the option the list marks as active after the search, without comparing its text
        // with the cell.
        p.retry([&] {
            p.ele("@class=ant-spin-container")
                .ele("@class=ant-select-item ant-select-item-option ant-select-item-option-active")
                .click();
        }, true);
    }
    p.enter(PostStage::Declaration);
    std::string declaration = p.cell("作者声明(非必填)");
    if (!declaration.empty()) {
        p.ele("text=为作品添加补充说明").click();
        p.pause(1);
        p.retry([&] { p.ele("@label=" + declaration).click(); }, true);
    }
    p.enter(PostStage::Location);
    std::string location = p.cell("添加地点(非必填)");
    if (!location.empty()) {
        p.ele("text=请选择所在地区").click();
        p.pause(1);
        p.retry([&] {
            Element item = p.ele("@class=ant-cascader-menu-item-content");
            // While the page is still locating, the first entry is a placeholder. Throwing makes
            // retry look again until a real region stands there.
            if (item.text() == "获取定位中") throw std::runtime_error("获取定位中");
            item.click();
        }, true);
        p.retry([&] { p.ele("text=请输入视频详细地址，让同城老铁看见你").input(location); }, true);
        // The class text includes the open and focused state, so this lookup has to follow the
        // typing that opens the list. The element is then kept for all attempts.
        Element box = p.ele(
            "@class^ant-select ant-select-focused ant-select-single ant-select-allow-clear ant-select-show-arrow "
            "ant-select-open ant-select-show-search");
        p.retry([&] { box.ele("@class^ant-select-item ant-select-item-option").click(); }, true);
    }
    p.enter(PostStage::Schedule);
    // The host's flag, not the cell, decides about scheduling; the cell supplies the text to type.
    if (p.host().radioButton_6_checked()) {
        std::string time = p.cell(std::string(PUBLISH_TIME_HEADER).c_str());
        p.ele("text=定时发布").click();
        p.pause(1);
        p.ele("@placeholder=选择日期时间").click();
        p.ele("@placeholder=选择日期时间").clear();
        p.ele("@placeholder=选择日期时间").input(time);
        p.pause(1);
        p.retry([&] { p.ele("@class=ant-btn ant-btn-primary ant-btn-sm").click(); }, true, Recovery::None, 1);
    }
    p.enter(PostStage::Submit);
    for (;;) {  // T6: the upload must have finished before the submit
        p.checkpoint();
        // The test is inverted: finding the label means the upload is still running, and a lookup
        // that fails after its 5 s wait means it has finished. It is repeated here because a
        // recovery during the caption or topics may have started the upload again.
        try {
            p.ele("@class^_phone-label", 5000ms);
        } catch (const std::exception&) {
            p.check_cancel();
            break;
        }
        p.pause(1);
    }
    p.retry([&] {
        // Looked up anew on each attempt, since the page may have replaced the button after a
        // failed click.
        Element button = p.ele("text=发布", 1000ms);
        p.pause(2);
        p.click_submit(button);
    }, true, Recovery::None, 1);
    for (;;) {  // T8
        p.checkpoint();
        // Success is the work-list heading with the text "视频管理". A heading with other text, or one
        // that vanishes while being read, leads to another look; no heading at all leads to the
        // submit button below. The loop has no limit of its own and relies on the host's flag and
        // the cancellation.
        std::optional<Element> heading;
        try {
            heading = p.ele(std::string("xpath:") + SUCCESS_HEADING_XPATH);
        } catch (const std::exception& e) {
            p.check_cancel();
            Post::diag(e.what());
        }
        if (heading) {
            try {
                if (heading->text() == "视频管理") return true;
            } catch (const std::exception& e) {
                p.check_cancel();
            }
            continue;
        }
        try {
            // A submit button that is still there is taken as a sign that the earlier click did
            // not go through, so it is clicked again.
            Element again = p.ele("text=发布", 1000ms);
            p.pause(2);
            p.click_submit(again);
        } catch (const std::exception&) {
            p.check_cancel();
            p.pause(1);
        }
    }
}

bool video_post(Post& p, const json& task, int row_id, const json& row) {
    // Row ids count from zero and the operator's numbering from one: id 0 is announced as
    // "发布内容-1".
    p.emit("【" + cell_text(task.value(std::string(ACCOUNT_NAME_HEADER), json(""))) + "】 发布内容-" +
           std::to_string(row_id + 1));
    // Before the navigation, so that a stop requested between rows leaves the page where it is.
    p.checkpoint();
    p.page().get(CREATOR_PUBLISH_URL());
    p.pause(1);
    p.enter(PostStage::Upload);
    std::string media = p.cell(MEDIA);
    p.retry([&] { p.ele("@class^_upload-icon_").click_to_upload(media); }, true);
    p.pause(2);
    // As in the tail, a failed lookup means done. The host's flag is not read in this loop; a
    // cancellation still ends it.
    for (;;) {  // the upload shows "_phone-label" until it is done
        try {
            p.ele("@class^_phone-label", 5000ms);
        } catch (const std::exception&) {
            p.check_cancel();
            break;
        }
    }
    caption_and_topics(p);
    topics(p, row);
    p.enter(PostStage::Cover);
    std::string cover = p.cell("封面路径(非必填)");
    if (!cover.empty()) {
        // These steps use SkipOnly because the media is already uploaded and sending it again
        // would not help the cover dialog.
        p.retry([&] { p.ele("@class^_cover-full-editor_").click(); }, true, Recovery::SkipOnly);
        p.retry([&] { p.ele("text=上传封面").click(); }, true, Recovery::SkipOnly);
        p.pause(1);
        p.retry([&] { p.ele("@class^_upload-tip_").click_to_upload(cover); }, true, Recovery::SkipOnly);
        p.pause(2);
        p.retry([&] { p.ele("text=确认").click(); }, true);
    }
    std::string pk = p.cell("PK封面路径(非必填)");
    if (!pk.empty()) {
        // The switch and the icon may each fail without ending the attempt. The last click
        // decides: until "上传封面" can be clicked, the whole sequence is repeated.
        p.retry([&] {
            try {
                p.ele("@class=ant-switch-handle", 1000ms).click();
            } catch (const std::exception& e) {
                p.check_cancel();
                Post::diag(e.what());
            }
            p.pause(1);
            try {
                p.ele("@class^_pk-upload-icon_", 1000ms).click();
            } catch (const std::exception& e) {
                p.check_cancel();
                p.pause(1);
            }
            p.pause(1);
            p.ele("text=上传封面", 1000ms).click();
        }, true);
        p.pause(1);
        p.retry([&] { p.ele("@class^_upload-tip_", 1000ms).click_to_upload(pk); }, true);
        p.pause(2);
        p.retry([&] { p.ele("text=确认").click(); }, true);
    }
    p.pause(2);
    return shared_tail(p);
}

bool photo_post(Post& p, const json& task, int row_id, const json& row) {
    p.emit("【" + cell_text(task.value(std::string(ACCOUNT_NAME_HEADER), json(""))) + "】 发布内容-" +
           std::to_string(row_id + 1));
    p.checkpoint();
    p.page().get(CREATOR_PUBLISH_URL());
    p.pause(1);
    p.enter(PostStage::Upload);
    p.retry([&] { p.ele("text=上传图文").click(); }, true);
    auto images = photo_upload_list(p.cell(MEDIA));
    // A missing path or an empty folder will not change by retrying, so the post ends as not
    // submitted in the upload stage.
    if (images.empty()) return false;
    p.retry([&] { p.ele("text=上传图片").click_to_upload(images); }, true);
    caption_and_topics(p);
    p.pause(2);
    topics(p, row);
    p.enter(PostStage::Cover);
    std::string cover = p.cell("封面路径(非必填)");
    if (!cover.empty()) {
        // Shared by the first opening and the loop below, which opens the editor again whenever
        // the cover's upload field cannot be used.
        auto open_editor = [&] { p.ele("@class=content-upload-new").ele("div/div/div").click(); };
        p.retry(open_editor, true);
        p.pause(1);
        for (;;) {
            p.checkpoint();
            try {
                p.ele("@class^semi-upload upload").click_to_upload(cover);
                break;
            } catch (const std::exception& e) {
                p.check_cancel();
                Post::diag(e.what());
            }
            try {
                open_editor();
            } catch (const std::exception&) {
                p.check_cancel();
            }
            p.pause(0.1);
        }
        p.pause(2);
        p.retry([&] {
            // Either position may carry the finish button, so both are recognised by their text.
            Element buttons = p.ele("@class^buttons-");
            Element first = buttons.ele("button[1]", 1000ms);
            Element second = buttons.ele("button[2]", 1000ms);
            if (first.text() == "完成") first.click();
            if (second.text() == "完成") second.click();
        }, true);
    }
    // Music unless the row has a cover: a random track of the drawer's list, searched first when named.
    p.enter(PostStage::Music);
    // The flag stands for a cover in the row. The page must show at least two "添加音乐" matches, of
    // which the second is clicked; with fewer the post ends in the music stage.
    if (!p.host().radioButton_checked()) {
        auto buttons = p.page().eles("text=添加音乐");
        if (buttons.size() < 2) return false;
        buttons[1].click();
        std::mt19937 rng(std::random_device{}());
        if (!p.host().radioButton_2_checked() && p.host().radioButton_4_checked()) {
            // music_search_lines returns at least one line, which keeps size() - 1 from wrapping
            // around. With three lines the index is 0, 1 or 2, so each post searches for one of
            // them at random.
            std::vector<std::string> lines = music_search_lines(trim_text(p.host().textEdit_text()));
            std::string word = lines[std::uniform_int_distribution<size_t>(0, lines.size() - 1)(rng)];
            p.retry([&] { p.ele("@placeholder=搜索音乐").input(word); }, false, Recovery::None, 1);
        }
        p.pause(2);
        // A drawer that is not found is no failure: the loop is skipped and the post continues
        // without a track.
        std::optional<Element> drawer;
        try {
            drawer = p.ele("@class^_drawer-main_");
        } catch (const std::exception&) {
            p.check_cancel();
        }
        // Clicking the drawer doubles as the test of whether it is still open. A failing click is
        // read as closed and ends the loop, so an added track is noticed at the start of the next
        // round.
        while (drawer) {
            p.check_cancel();
            try {
                drawer->click();
            } catch (const std::exception&) {
                p.check_cancel();
                break;  // closed after a track was added (or never open)
            }
            // Draws from the first 16 tracks. With 10 listed, a 12 is out of range and the round
            // starts over. The same index then picks the track and its "添加" button.
            size_t r = std::uniform_int_distribution<size_t>(0, 15)(rng);
            try {
                auto infos = drawer->eles("@class^_info_");
                if (r >= infos.size()) continue;
                infos[r].click();
                p.pause(1);
                auto adds = drawer->eles("text=添加");
                if (r < adds.size()) adds[r].click();
            } catch (const std::exception&) {
                p.check_cancel();
            }
        }
    }
    p.pause(2);
    return shared_tail(p);
}
}  // namespace

AutomationTimings automation_timings() {
    return {std::chrono::microseconds(g_pause_us.load()), std::chrono::microseconds(g_lookup_us.load())};
}

// A folder gives the paths of all its entries, with no filter by file type; a single file gives
// itself; anything else gives an empty list, which photo_post treats as a failure. The sort
// compares text, so "10.jpg" comes before "2.jpg", and numbered pictures need leading zeros to
// keep their order.
std::vector<std::string> photo_upload_list(const std::string& media_path) {
    std::vector<std::string> out;
    std::error_code ec;
    if (fs::is_directory(media_path, ec)) {
        for (const auto& entry : fs::directory_iterator(media_path, ec)) out.push_back(entry.path().string());
        // The folder order is the post's picture order: name order, not whatever the file system lists.
        std::sort(out.begin(), out.end());
    } else if (fs::is_regular_file(media_path, ec)) {
        out.push_back(media_path);
    }
    return out;
}

std::vector<std::string> topics_to_type(const std::string& cell) {
    // Topics are separated by any Unicode blank (the no-break and the full-width ones included).
    std::vector<std::string> out;
    std::vector<char32_t> word;
    auto flush = [&] {
        std::string topic = utf8_from_code_points(word);
        word.clear();
        // Drops all leading '#' because the typing step adds one itself. "##travel  food #" gives
        // "travel" and "food": the double blank and the lone '#' leave empty words, which are
        // skipped. A '#' inside a word stays.
        topic.erase(0, topic.find_first_not_of('#'));
        if (!topic.empty()) out.push_back(topic);
    };
    for (char32_t c : utf8_code_points(cell)) {
        if (is_unicode_space(c)) flush();
        else word.push_back(c);
    }
    // The last word has no blank after it and would otherwise be lost.
    flush();
    return out;
}

std::vector<std::string> music_search_lines(const std::string& text) {
    // A line ends at LF, CR LF or a lone CR: no line keeps a line-break character.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

AutomationOutcome run_publish_post(PostKind kind, AutomationHost& host, const json& task, int row_id, const json& row,
                                   const Page& page, std::chrono::milliseconds limit, const SignalFlag* stop,
                                   const BeforeSubmitFn& before_submit) {
    // The page gets the token too, so a cancellation also reaches a DevTools command that the
    // worker is waiting on.
    CancellationToken token;
    page.set_cancellation(token);
    std::atomic<bool> submitted{false};
    std::atomic<bool> done{false};
    AutomationOutcome outcome;
    std::thread worker([&] {
        Post p(host, page, row, token, submitted, before_submit);
        try {
            bool ok = kind == PostKind::Video ? video_post(p, task, row_id, row) : photo_post(p, task, row_id, row);
            outcome.kind = ok ? AutomationOutcome::Kind::Submitted : AutomationOutcome::Kind::NotSubmitted;
        } catch (const HostStop&) {
            outcome.kind = AutomationOutcome::Kind::Stopped;
        } catch (const CallCancelled&) {
            outcome.kind = AutomationOutcome::Kind::Stopped;  // replaced below by the reason of the cancel
        } catch (const std::exception& e) {
            Post::diag(e.what());
            // A command broken off by the cancellation can arrive here as an ordinary exception;
            // the token tells it apart from a real page failure.
            outcome.kind = token.cancelled() ? AutomationOutcome::Kind::Stopped : AutomationOutcome::Kind::NotSubmitted;
        }
        if (outcome.kind != AutomationOutcome::Kind::Submitted) outcome.failed_stage = p.stage();
        // Set last, after the outcome is filled in. The caller reads the outcome after the join,
        // so the worker's writes are complete by then.
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false, stopped = false;
    // Looks every 20 ms. The stop is tested before the deadline, so when both apply the outcome is
    // a stop rather than a time-out.
    while (!done) {
        if (stop && stop->is_set()) {
            stopped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!done) token.cancel();
    // The call stops at its next DevTools command or pause; only then may the caller use the page again.
    worker.join();
    // A fresh token replaces the cancelled one; otherwise the page would carry the cancellation
    // into the caller's next commands.
    page.set_cancellation(CancellationToken());
    // The worker may still have finished between the decision to cancel and the join. A confirmed
    // submission then stands, and other results are replaced by the reason for the cancellation. A
    // limit of 90000 ms reads as 90 seconds in the message.
    if (timed_out && outcome.kind != AutomationOutcome::Kind::Submitted) {
        outcome.kind = AutomationOutcome::Kind::TimedOut;
        outcome.detail = "发布页面操作超时：" + std::to_string(limit.count() / 1000) + " 秒内未完成";
    } else if (stopped && outcome.kind != AutomationOutcome::Kind::Submitted) {
        outcome.kind = AutomationOutcome::Kind::Stopped;
    }
    // Reported whatever the outcome: a time-out or stop with this flag set means that the post may
    // exist although it was not confirmed.
    outcome.submit_clicked = submitted.load();
    return outcome;
}

namespace {
// Maps submitted to true, not submitted to false and stopped to no value; a time-out leaves the
// switch and becomes an exception.
std::optional<bool> legacy_result(const AutomationOutcome& o, std::chrono::milliseconds limit) {
    switch (o.kind) {
        case AutomationOutcome::Kind::Submitted: return true;
        case AutomationOutcome::Kind::NotSubmitted: return false;
        case AutomationOutcome::Kind::Stopped: return std::nullopt;
        case AutomationOutcome::Kind::TimedOut: break;
    }
    throw AutomationTimeout(o.detail);
}
}  // namespace

std::optional<bool> runVideoTask(AutomationHost& host, const json& task, int row_id, const json& row, const Page& page) {
    return legacy_result(run_publish_post(PostKind::Video, host, task, row_id, row, page, PUBLISH_POST_LIMIT),
                         PUBLISH_POST_LIMIT);
}

// Same steps as runVideoTask; just the time limit differs.
std::optional<bool> runVideoTask2(AutomationHost& host, const json& task, int row_id, const json& row, const Page& page) {
    return legacy_result(run_publish_post(PostKind::Video, host, task, row_id, row, page, PUBLISH_POST_LIMIT_LONG),
                         PUBLISH_POST_LIMIT_LONG);
}

std::optional<bool> runImgTask(AutomationHost& host, const json& task, int row_id, const json& row, const Page& page) {
    return legacy_result(run_publish_post(PostKind::Image, host, task, row_id, row, page, PUBLISH_POST_LIMIT),
                         PUBLISH_POST_LIMIT);
}

}  // namespace qv
