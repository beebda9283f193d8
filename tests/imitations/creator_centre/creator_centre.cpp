#include "tests/imitations/creator_centre/creator_centre.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/imitations/creator_centre/creator_centre_pages.h"

namespace qv::imitation {

// The one list of behaviour members, expanded both to write them as JSON and to read them back. A
// CreatorBehaviour member left out of it would be missing from the control answer and rejected as
// unknown when set.
#define QV_BEHAVIOUR_MEMBERS(X)                                                                          \
    X(logged_in) X(cookie_required) X(login_variant) X(upload_ms) X(onboarding) X(topic_suggestions)      \
    X(declaration_none_option) X(location_delay_ms) X(lose_submission) X(work_delay_ms) X(list_loading_ms)  \
    X(heading_text) X(date_format) X(count_spaced) X(empty_text) X(virtual_window) X(music_count)          \
    X(done_button_second) X(leave_confirm) X(nickname) X(kwai_id) X(followers) X(profile_state) X(delete_mode) \
    X(notice_delay_ms) X(notice_variant) X(collections)

void to_json(nlohmann::ordered_json& j, const CreatorBehaviour& b) {
    j = nlohmann::ordered_json::object();
#define QV_TO(m) j[#m] = b.m;
    QV_BEHAVIOUR_MEMBERS(QV_TO)
#undef QV_TO
}

// Applies the given members on top of the current ones, all or nothing. Changes collect in a copy
// that is assigned only after each key has been accepted, so one unknown name or wrong type throws
// and leaves b as it was.
void merge_behaviour(CreatorBehaviour& b, const nlohmann::ordered_json& j) {
    if (!j.is_object()) throw std::invalid_argument("behaviour must be an object");
    CreatorBehaviour next = b;
    for (auto& [key, value] : j.items()) {
        bool known = false;
#define QV_FROM(m)                                                                          \
    if (key == #m) {                                                                        \
        known = true;                                                                       \
        try {                                                                               \
            next.m = value.get<decltype(next.m)>();                                         \
        } catch (const nlohmann::json::exception&) {                                        \
            throw std::invalid_argument("behaviour member of the wrong type: " + key);     \
        }                                                                                   \
    }
        QV_BEHAVIOUR_MEMBERS(QV_FROM)
#undef QV_FROM
        if (!known) throw std::invalid_argument("unknown behaviour member: " + key);
    }
    b = next;
}

namespace {

const char* COOKIE_NAME = "creator_session";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string random_token() {
    std::random_device rd;
    std::string s;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) s += hex[rd() % 16];
    return s;
}

struct StoredWork {
    CreatorWork work;
    int id = 0;
    // Compared with now_ms(): 0 shows the work at once, and a later time hides it until then.
    std::int64_t visible_from_ms = 0;  // -1: never
};

}  // namespace

struct CreatorCentre::Impl {
    // Not recursive. logged_in(), snapshot(), visible_works(), set_works() and reset() each lock
    // it themselves, so a handler must call them before taking the lock or after letting it go.
    mutable std::mutex mutex;
    CreatorBehaviour behaviour;
    std::vector<StoredWork> works;
    std::vector<nlohmann::ordered_json> posts;
    std::vector<RequestEntry> requests;
    std::vector<int> deletions;
    std::string session = random_token();
    // Ids only grow, even across set_works() and reset(), so an id still held by an old page
    // cannot match a newer work.
    int next_id = 1;
    std::int64_t started_ms = now_ms();
    httplib::Server server;
    std::thread thread;
    int port = 0;

    bool logged_in(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        // The switches are tried in order: logged_in off refuses everyone, then cookie_required
        // off admits everyone, and only after that does the cookie have to carry the current
        // session value.
        if (!behaviour.logged_in) return false;
        if (!behaviour.cookie_required) return true;
        auto cookies = req.get_header_value("Cookie");
        return cookies.find(std::string(COOKIE_NAME) + "=" + session) != std::string::npos;
    }

    // Pages answer the login page (inline or by redirect) for a request without a valid session.
    bool gate(const httplib::Request& req, httplib::Response& res) {
        if (logged_in(req)) return true;
        std::string variant;
        {
            std::lock_guard lock(mutex);
            variant = behaviour.login_variant;
        }
        if (variant == "redirect") {
            // Only the path is carried over to the login address; a query string on the original
            // request is dropped.
            res.set_redirect("/login?redirect=" + req.path);
        } else {
            res.set_content(login_page_html(variant), "text/html; charset=utf-8");
        }
        // False means the response has already been filled in, so the caller must not write a page
        // over it.
        return false;
    }

    // Returns a copy, so pages are built from one consistent set of values without holding the
    // lock.
    CreatorBehaviour snapshot() {
        std::lock_guard lock(mutex);
        return behaviour;
    }

    nlohmann::ordered_json visible_works() {
        std::lock_guard lock(mutex);
        auto now = now_ms();
        // These point into works, so they hold good only while the mutex is held; the fields are
        // copied into JSON before it is released.
        std::vector<const StoredWork*> shown;
        // A work marked -1 never passes this test, and a delayed one passes once its time has
        // come. The filter runs on each call, so no timer is needed.
        for (auto& w : works)
            if (w.visible_from_ms >= 0 && w.visible_from_ms <= now) shown.push_back(&w);
        // Pinned works lead the list; the rest newest first.
        std::stable_sort(shown.begin(), shown.end(), [](const StoredWork* a, const StoredWork* b) {
            // published_at is in whole seconds, so two works can tie. The stable sort then keeps
            // them in the order they were added.
            if (a->work.pinned != b->work.pinned) return a->work.pinned;
            return a->work.published_at > b->work.published_at;
        });
        auto out = nlohmann::ordered_json::array();
        for (auto* w : shown)
            out.push_back({{"id", w->id},
                           {"title", w->work.title},
                           {"status", w->work.status},
                           {"published_at", w->work.published_at},
                           {"pinned", w->work.pinned},
                           {"notice", w->work.notice},
                           {"has_link", w->work.has_link},
                           {"deletable", w->work.deletable}});
        return out;
    }

    // Called once from the constructor, before the server can listen, so the handlers are in place
    // for the first request.
    void routes() {
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            // Control requests are left out so that a test's own steering does not show up among
            // the requests it inspects.
            if (req.path.rfind("/__control/", 0) == 0) return;
            std::lock_guard lock(mutex);
            requests.push_back({now_ms() - started_ms, req.method, req.path});
        });
        // Forbidding caching makes the browser fetch each page again, so a changed behaviour shows
        // on the next load. Handlers capture this lambda by value because it is local to routes().
        auto html = [](httplib::Response& res, const std::string& body) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(body, "text/html; charset=utf-8");
        };
        server.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect("/profile"); });
        server.Get("/login", [this, html](const httplib::Request&, httplib::Response& res) {
            auto v = snapshot().login_variant;
            html(res, login_page_html(v));
        });
        // Stands in for a completed login: the browser gets the cookie for the current session and
        // goes to the profile. It does not touch behaviour.logged_in, so with that switched off
        // the gate still refuses.
        server.Get("/__login/scan", [this](const httplib::Request&, httplib::Response& res) {
            std::string token;
            {
                std::lock_guard lock(mutex);
                token = session;
            }
            res.set_header("Set-Cookie", std::string(COOKIE_NAME) + "=" + token + "; Path=/; Max-Age=86400");
            res.set_redirect("/profile");
        });
        server.Get("/profile", [this, html](const httplib::Request& req, httplib::Response& res) {
            if (gate(req, res)) html(res, profile_page_html(snapshot()));
        });
        server.Get("/article/publish/video", [this, html](const httplib::Request& req, httplib::Response& res) {
            if (gate(req, res)) html(res, publish_page_html(snapshot()));
        });
        server.Get("/article/manage/video", [this, html](const httplib::Request& req, httplib::Response& res) {
            if (gate(req, res)) html(res, manage_page_html(snapshot()));
        });
        server.Get("/rest/works", [this](const httplib::Request& req, httplib::Response& res) {
            // Data requests get a bare 401 where pages get the login page, since scripts and not
            // people read the answer.
            if (!logged_in(req)) {
                res.status = 401;
                return;
            }
            res.set_content(visible_works().dump(), "application/json");
        });
        // The delete confirmation's "确定": the work leaves the list unless deleting is switched to do nothing.
        server.Post("/rest/works/delete", [this](const httplib::Request& req, httplib::Response& res) {
            if (!logged_in(req)) {
                res.status = 401;
                return;
            }
            auto j = nlohmann::ordered_json::parse(req.body, nullptr, false);
            // The id must be a JSON integer: {"id": 3} is accepted, while {"id": "3"}, a missing
            // id or a body that is not JSON gets 400.
            if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) {
                res.status = 400;
                return;
            }
            int id = j["id"].get<int>();
            std::lock_guard lock(mutex);
            // Recorded whatever delete_mode is and whether or not the id exists. The answer is the
            // same success too, so only the list shows whether the work has gone.
            deletions.push_back(id);
            if (behaviour.delete_mode == "ok")
                works.erase(std::remove_if(works.begin(), works.end(), [&](const StoredWork& w) { return w.id == id; }),
                            works.end());
            res.set_content("{\"result\":1}", "application/json");
        });
        server.Post("/rest/publish", [this](const httplib::Request& req, httplib::Response& res) {
            if (!logged_in(req)) {
                res.status = 401;
                return;
            }
            auto post = nlohmann::ordered_json::parse(req.body, nullptr, false);
            if (!post.is_object()) {
                res.status = 400;
                return;
            }
            std::lock_guard lock(mutex);
            auto now = now_ms();
            post["submitted_at_ms"] = now;
            // A submission marked as lost is still kept in posts and answered as a success; only
            // its work never appears.
            post["lost"] = behaviour.lose_submission;
            posts.push_back(post);
            StoredWork w;
            w.id = next_id++;
            std::string title = post.value("description", "");
            w.work.title = title.empty() ? "无作品描述" : title;
            w.work.status = "审核中";
            // Milliseconds become whole seconds: 1700000000123 is stored as 1700000000.
            w.work.published_at = now / 1000;
            // With work_delay_ms 1500 the work is listed 1.5 seconds after submission. A negative
            // delay hides it for good, just as lose_submission does.
            w.visible_from_ms =
                behaviour.lose_submission || behaviour.work_delay_ms < 0 ? -1 : now + behaviour.work_delay_ms;
            works.push_back(w);
            res.set_content("{\"result\":1}", "application/json");
        });

        server.Get("/__control/behaviour", [this](const httplib::Request&, httplib::Response& res) {
            nlohmann::ordered_json j;
            to_json(j, snapshot());
            res.set_content(j.dump(), "application/json");
        });
        server.Post("/__control/behaviour", [this](const httplib::Request& req, httplib::Response& res) {
            try {
                // This parse throws on bad JSON, unlike the ones in the /rest/ handlers, so
                // malformed text and rejected members both end in the catch below as a 400 with
                // the reason.
                auto j = nlohmann::ordered_json::parse(req.body);
                std::lock_guard lock(mutex);
                merge_behaviour(behaviour, j);
                nlohmann::ordered_json out;
                // The answer is the full behaviour after merging, not just the members that were
                // sent.
                to_json(out, behaviour);
                res.set_content(out.dump(), "application/json");
            } catch (const std::exception& e) {
                res.status = 400;
                res.set_content(e.what(), "text/plain");
            }
        });
        server.Post("/__control/logout", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // A new value makes cookies handed out earlier stop matching, which ends the session
            // without changing behaviour.logged_in.
            session = random_token();
            res.set_content("{}", "application/json");
        });
        server.Get("/__control/session", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(nlohmann::ordered_json{{"name", COOKIE_NAME}, {"value", session}}.dump(), "application/json");
        });
        server.Get("/__control/posts", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(nlohmann::ordered_json(posts).dump(), "application/json");
        });
        server.Get("/__control/requests", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            auto out = nlohmann::ordered_json::array();
            for (auto& r : requests) out.push_back({{"ms", r.ms}, {"method", r.method}, {"path", r.path}});
            res.set_content(out.dump(), "application/json");
        });
        server.Post("/__control/works", [this](const httplib::Request& req, httplib::Response& res) {
            auto j = nlohmann::ordered_json::parse(req.body, nullptr, false);
            if (!j.is_array()) {
                res.status = 400;
                res.set_content("works must be an array", "text/plain");
                return;
            }
            // The whole list is converted before anything is stored, so one bad entry gives 400
            // and leaves the current works alone. "title" and "published_at" are required; the
            // other members have defaults.
            std::vector<CreatorWork> list;
            try {
                for (auto& w : j)
                    list.push_back({w.at("title").get<std::string>(), w.value("status", std::string("审核中")),
                                    w.at("published_at").get<std::int64_t>(), w.value("pinned", false),
                                    w.value("notice", std::string()), w.value("has_link", true),
                                    w.value("deletable", true)});
            } catch (const std::exception& e) {
                res.status = 400;
                res.set_content(e.what(), "text/plain");
                return;
            }
            set_works(std::move(list));
            res.set_content("{}", "application/json");
        });
        // Gives the same filtered and sorted list as /rest/works but needs no session.
        server.Get("/__control/works", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(visible_works().dump(), "application/json");
        });
        server.Get("/__control/deletions", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(nlohmann::ordered_json(deletions).dump(), "application/json");
        });
        server.Post("/__control/reset", [this](const httplib::Request&, httplib::Response& res) {
            reset();
            res.set_content("{}", "application/json");
        });
    }

    void set_works(std::vector<CreatorWork> list) {
        std::lock_guard lock(mutex);
        works.clear();
        // The works given here are visible at once, since 0 lies before any current time, and they
        // replace the whole list, including submissions still waiting out their delay.
        for (auto& w : list) works.push_back({std::move(w), next_id++, 0});
    }

    void reset() {
        std::lock_guard lock(mutex);
        // The session value, next_id and started_ms are kept: existing cookies still match, and
        // request times go on counting from when the object was created.
        behaviour = {};
        works.clear();
        posts.clear();
        requests.clear();
        deletions.clear();
    }
};

CreatorCentre::CreatorCentre() : impl_(std::make_unique<Impl>()) { impl_->routes(); }

// The handlers and the listening thread use Impl through raw pointers, so the thread has to be
// joined before impl_ is destroyed.
CreatorCentre::~CreatorCentre() { stop(); }

void CreatorCentre::start(int port) {
    // A joinable thread means the server is already started; a second call then does nothing, even
    // with another port.
    if (impl_->thread.joinable()) return;
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    } else {
        // A failed bind is stored as -1, the value bind_to_any_port also gives on failure, so one
        // check covers both branches.
        impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl_->port <= 0) throw std::runtime_error("creator-centre imitation cannot listen on 127.0.0.1");
    // The port is bound before the thread starts, so a failure is thrown to the caller. Waiting
    // for is_running() matters because httplib's stop() has no effect on a server that is not
    // running yet, and the join would then hang.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CreatorCentre::stop() {
    // Makes repeated calls harmless, including the destructor's call after an explicit stop.
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

int CreatorCentre::port() const { return impl_->port; }
std::string CreatorCentre::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

CreatorBehaviour CreatorCentre::behaviour() const { return impl_->snapshot(); }

// Replaces the whole behaviour, whereas the control route merges only the members it is sent.
void CreatorCentre::set_behaviour(const CreatorBehaviour& value) {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviour = value;
}

void CreatorCentre::set_works(std::vector<CreatorWork> works) { impl_->set_works(std::move(works)); }

void CreatorCentre::log_out() {
    std::lock_guard lock(impl_->mutex);
    impl_->session = random_token();
}

std::string CreatorCentre::session_cookie_name() const { return COOKIE_NAME; }

std::string CreatorCentre::session_cookie_value() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->session;
}

std::vector<nlohmann::ordered_json> CreatorCentre::posts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->posts;
}

std::vector<RequestEntry> CreatorCentre::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Lists only works visible at this moment, pinned ones first, so a lost or still delayed
// submission is absent here although posts() has it.
std::vector<std::string> CreatorCentre::work_titles() const {
    std::vector<std::string> out;
    for (auto& w : impl_->visible_works()) out.push_back(w["title"].get<std::string>());
    return out;
}

std::vector<int> CreatorCentre::deletions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deletions;
}

void CreatorCentre::reset() { impl_->reset(); }

}  // namespace qv::imitation
